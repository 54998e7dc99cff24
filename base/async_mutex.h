#pragma once
// A first-in, first-out lock for coroutines. Waiting for it suspends the
// coroutine instead of blocking its thread; unlock hands the lock straight to
// the oldest waiter and resumes it on that waiter's own executor. Any thread
// may lock and unlock it.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>

namespace nr {

namespace asio = boost::asio;

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  bool try_lock() {
    std::lock_guard lk(m_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  // Completes once the caller holds the lock.
  template <typename CompletionToken>
  auto async_lock(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void()>(
        [this](auto handler) {
          std::unique_lock lk(m_);
          if (!locked_) {
            locked_ = true;
            lk.unlock();
            resumeOnOwnExecutor(std::move(handler));
            return;
          }
          waiters_.push_back(std::make_unique<WaiterOf<decltype(handler)>>(std::move(handler)));
        },
        token);
  }

  asio::awaitable<void> lock() {
    if (try_lock()) co_return;
    co_await async_lock(asio::use_awaitable);
  }

  void unlock() {
    std::unique_lock lk(m_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    lk.unlock();
    next->resume();  // the lock passes to it still held
  }

  bool locked() {
    std::lock_guard lk(m_);
    return locked_;
  }

 private:
  template <typename Handler>
  static void resumeOnOwnExecutor(Handler&& handler) {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, std::forward<Handler>(handler));
  }

  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume() = 0;
  };
  template <typename Handler>
  struct WaiterOf final : Waiter {
    explicit WaiterOf(Handler&& h) : handler(std::move(h)) {}
    void resume() override { resumeOnOwnExecutor(std::move(handler)); }
    Handler handler;
  };

  std::mutex m_;
  bool locked_ = false;
  std::deque<std::unique_ptr<Waiter>> waiters_;
};

// Releases a held AsyncMutex when it goes out of scope.
class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncMutex& m) : m_(&m) {}
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
  ~AsyncLockGuard() {
    if (m_) m_->unlock();
  }

 private:
  AsyncMutex* m_;
};

}  // namespace nr

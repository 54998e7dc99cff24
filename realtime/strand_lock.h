#pragma once
// A first-in, first-out lock for coroutines that run on one strand, with an
// optional deadline for getting it. Waiting and releasing happen on the
// strand. Its state is guarded by a mutex that it shares with its owner, so
// that another thread holding that mutex may see whether the lock is free and
// take it without waiting (takeLocked); it is then released on the strand.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>

namespace nr {

namespace asio = boost::asio;

class StrandLock {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StrandLock(std::mutex& guard) : guard_(guard) {}

  // Completes with true once the lock is held, or false if the deadline came
  // first.
  asio::awaitable<bool> lock(Clock::time_point deadline = Clock::time_point::max()) {
    {
      std::lock_guard g(guard_);
      if (!locked_) {
        locked_ = true;
        co_return true;
      }
    }
    Waiter w(co_await asio::this_coro::executor);
    w.timer.expires_at(deadline);
    {
      std::lock_guard g(guard_);
      if (!locked_) {  // let go of meanwhile
        locked_ = true;
        co_return true;
      }
      if (tail_) tail_->next = &w;
      else head_ = &w;
      tail_ = &w;
    }
    boost::system::error_code ec;
    co_await w.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard g(guard_);
    if (w.granted) co_return true;
    unlink(&w);
    co_return false;
  }

  void unlock() {
    Waiter* w;
    {
      std::lock_guard g(guard_);
      w = head_;
      if (!w) {
        locked_ = false;
        return;
      }
      unlink(w);
      w->granted = true;  // the lock passes to it still held
    }
    w->timer.cancel();
  }

  // With the guard mutex held.
  bool lockedWithGuard() const { return locked_; }
  void takeWithGuard() { locked_ = true; }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    Waiter* next = nullptr;
    bool granted = false;
  };

  void unlink(Waiter* w) {
    Waiter* prev = nullptr;
    for (Waiter* it = head_; it; prev = it, it = it->next) {
      if (it != w) continue;
      (prev ? prev->next : head_) = it->next;
      if (tail_ == it) tail_ = prev;
      it->next = nullptr;
      return;
    }
  }

  std::mutex& guard_;
  bool locked_ = false;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// Releases a held StrandLock when it goes out of scope.
class StrandLockGuard {
 public:
  explicit StrandLockGuard(StrandLock& l) : l_(l) {}
  StrandLockGuard(const StrandLockGuard&) = delete;
  StrandLockGuard& operator=(const StrandLockGuard&) = delete;
  ~StrandLockGuard() { l_.unlock(); }

 private:
  StrandLock& l_;
};

}  // namespace nr

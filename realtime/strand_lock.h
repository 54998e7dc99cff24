#pragma once
// A first-in, first-out lock for coroutines that all run on one strand, with
// an optional deadline for getting it. Not thread-safe by design: the strand
// is what keeps its users apart.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace nr {

namespace asio = boost::asio;

class StrandLock {
 public:
  using Clock = std::chrono::steady_clock;

  // Completes with true once the lock is held, or false if the deadline came
  // first.
  asio::awaitable<bool> lock(Clock::time_point deadline = Clock::time_point::max()) {
    if (!locked_) {
      locked_ = true;
      co_return true;
    }
    Waiter w(co_await asio::this_coro::executor);
    w.timer.expires_at(deadline);
    // Append to the queue.
    if (tail_) tail_->next = &w;
    else head_ = &w;
    tail_ = &w;
    boost::system::error_code ec;
    co_await w.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (w.granted) co_return true;
    unlink(&w);
    co_return false;
  }

  void unlock() {
    Waiter* w = head_;
    if (!w) {
      locked_ = false;
      return;
    }
    unlink(w);
    w->granted = true;  // the lock passes to it still held
    w->timer.cancel();
  }

  bool locked() const { return locked_; }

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

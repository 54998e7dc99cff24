#pragma once
// Lines of one kind that outside parties can provoke at any rate: at most
// `burst` of them in each period (a period starts with the first line after
// the last one ended), the rest held back and counted, so that the next line
// that goes can say how many were not written. Safe from any thread.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

namespace nr {

class LogLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogLimit(int burst = 1, Clock::duration period = std::chrono::seconds(1))
      : burst_(burst), period_(period) {}

  // True when a line may go now; heldBack is then the number of lines held
  // back since the last one that went.
  bool allow(uint64_t& heldBack, Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mu_);
    if (!started_ || now - start_ >= period_) {
      started_ = true;
      start_ = now;
      count_ = 0;
    }
    if (++count_ > burst_) {
      ++heldBack_;
      return false;
    }
    heldBack = std::exchange(heldBack_, 0);
    return true;
  }

 private:
  std::mutex mu_;
  const int burst_;
  const Clock::duration period_;
  bool started_ = false;
  Clock::time_point start_{};
  int count_ = 0;
  uint64_t heldBack_ = 0;
};

}  // namespace nr

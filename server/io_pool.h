#pragma once
// The I/O threads: an io_context per thread, each run by a thread of its
// own, so that the work of one connection does not wake other threads. New
// connections are spread over the contexts in turn.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/console.h"

namespace nr {

namespace asio = boost::asio;

class IoPool {
 public:
  explicit IoPool(unsigned threads) {
    for (unsigned i = 0; i < std::max(1u, threads); ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      work_.push_back(asio::make_work_guard(*contexts_.back()));
    }
  }
  ~IoPool() {
    stop();
    // Console lines its tasks still wait with are written without them.
    for (auto& io : contexts_) forgetConsoleWaiters(*io);
  }

  // Starts a thread per context; run(io) runs the context and returns when
  // it is done.
  void start(std::function<void(asio::io_context&)> run) {
    for (auto& io : contexts_)
      threads_.emplace_back([run, ctx = io.get()] {
        current_ = ctx;
        run(*ctx);
      });
  }

  // Stops every context and waits for the threads.
  void stop() {
    work_.clear();
    for (auto& io : contexts_) io->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  size_t size() const { return contexts_.size(); }
  asio::io_context& context(size_t i) { return *contexts_[i]; }

  // The index of the context for a new connection.
  size_t nextIndex() { return next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size(); }

  // The context of the calling pool thread; the first one elsewhere.
  asio::io_context& current() { return current_ ? *current_ : *contexts_.front(); }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
  static inline thread_local asio::io_context* current_ = nullptr;
};

}  // namespace nr

#include "base/console.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>

#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace nr {

namespace asio = boost::asio;

namespace {

// The writer thread and its queue. It lives for the whole process (it is
// never destroyed, so that lines handed over during exit are still safe).
struct Line {
  int fd;
  std::string bytes;
};

class Writer {
 public:
  Writer() { std::thread([this] { run(); }).detach(); }

  // Takes the line if it fits (or `force`) and nobody waits before it: it
  // is written at once as far as that cannot block and no other line is on
  // its way; the rest joins the writer's queue.
  bool tryPut(int fd, std::string& line, bool force) {
    std::lock_guard lock(mu_);
    if (!force && (someoneWaits() || !fits(line.size()))) return false;
    take(fd, line);
    return true;
  }

  // Queues the line if there is room for it and returns true; otherwise it
  // is queued when there is, and done() is posted to ex then (with no ex,
  // nothing is: nobody waits).
  bool putOrWait(int fd, std::string& line, const asio::any_io_executor& ex, std::function<void()>& done) {
    std::lock_guard lock(mu_);
    if (!someoneWaits() && fits(line.size())) {
      take(fd, line);
      return true;
    }
    waiters_.push_back({fd, std::move(line), ex, std::move(done)});
    return false;
  }

  // The loops of ctx have ended and ctx is about to go: lines its tasks
  // still wait with keep their place and are written in their turn, and
  // those tasks are dropped here instead of being posted to ctx later.
  // Tasks admitted before are posted by now (postMu_).
  void forget(const asio::execution_context& ctx) {
    std::vector<std::function<void()>> dropped;  // let go after the locks
    std::lock_guard posting(postMu_);
    std::lock_guard lock(mu_);
    for (Waiter& w : waiters_)
      if (w.ex && &asio::query(w.ex, asio::execution::context) == &ctx) {
        w.ex = {};
        dropped.push_back(std::move(w.done));
      }
  }

  // Room for n bytes that a thread's batch will hand over before its event
  // loop waits again (putReserved); false when the line must wait.
  bool reserve(size_t n) {
    std::lock_guard lock(mu_);
    if (someoneWaits() || !fits(n)) return false;
    reservedBytes_ += n;
    return true;
  }
  // Hands reserved lines over: at once as far as possible, else queued.
  void putReserved(int fd, std::string& lines) {
    std::lock_guard lock(mu_);
    reservedBytes_ -= lines.size();
    take(fd, lines);
  }

  // Waits until everything queued before the call has been written.
  bool flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    const uint64_t target = queuedTotal_;
    return idle_.wait_for(lock, limit, [&] { return writtenTotal_ >= target; });
  }

 private:
  struct Waiter {
    int fd;
    std::string bytes;
    asio::any_io_executor ex;
    std::function<void()> done;
  };

 private:
  // Writes what the descriptor takes without waiting: all of it to a
  // regular file; to a pipe as much as it has room for (a write that must
  // not wait); elsewhere (a terminal, a socket) all of it when it is small
  // and the descriptor has room, else nothing.
  size_t writeNow(int fd, std::string_view line) {
    Kind& kind = kind_[fd == STDOUT_FILENO ? 0 : 1];
    if (kind == Kind::Unknown) {
      struct stat st;
      kind = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? Kind::File : Kind::NoWait;
    }
    if (kind == Kind::File) {
      writeAll(fd, line);
      return line.size();
    }
    if (kind == Kind::NoWait) {
      iovec iov{const_cast<char*>(line.data()), line.size()};
      ssize_t n;
      do {
        n = ::pwritev2(fd, &iov, 1, -1, RWF_NOWAIT);
      } while (n < 0 && errno == EINTR);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EAGAIN) return 0;
      kind = Kind::Poll;  // this descriptor cannot be asked not to wait
    }
    if (line.size() > PIPE_BUF) return 0;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return 0;
    writeAll(fd, line);
    return line.size();
  }

  // With mu_ held: writes what can go out at once when no other line is on
  // its way, and queues the rest.
  void take(int fd, std::string& line) {
    size_t done = 0;
    if (queue_.empty() && !writing_) done = writeNow(fd, line);
    queuedTotal_ += done;
    writtenTotal_ += done;
    if (done < line.size()) put(fd, done == 0 ? std::move(line) : line.substr(done));
  }

  // With mu_ held. A line longer than the bound fits an empty queue. Bytes
  // reserved by batches count as queued.
  bool fits(size_t n) const {
    const size_t used = queuedBytes_ + reservedBytes_;
    return used == 0 || used + n <= kConsoleQueueBytes;
  }
  void put(int fd, std::string line) {
    queuedBytes_ += line.size();
    queuedTotal_ += line.size();
    queue_.push_back({fd, std::move(line)});
    if (sleeping_) wake_.notify_one();
  }

  void run() {
    std::deque<Line> batch;
    std::vector<iovec> iov;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        sleeping_ = true;
        wake_.wait(lock, [&] { return !queue_.empty(); });
        sleeping_ = false;
        batch.swap(queue_);
        writing_ = true;
      }
      // Consecutive lines for one descriptor go out in one write.
      size_t written = 0;
      for (size_t i = 0; i < batch.size();) {
        size_t j = i;
        iov.clear();
        for (; j < batch.size() && batch[j].fd == batch[i].fd && iov.size() < IOV_MAX; ++j)
          iov.push_back({batch[j].bytes.data(), batch[j].bytes.size()});
        writeLines(batch[i].fd, iov);
        for (size_t k = i; k < j; ++k) written += batch[k].bytes.size();
        i = j;
      }
      batch.clear();
      std::vector<Waiter> resumed;
      std::unique_lock posting(postMu_);
      {
        std::lock_guard lock(mu_);
        queuedBytes_ -= written;
        writtenTotal_ += written;
        writing_ = false;
        if (resuming_ == 0) admitWaiters(resumed);
        idle_.notify_all();
      }
      resume(resumed);
    }
  }

  // With mu_ held: a line waits while others wait before it, and while the
  // tasks of lines that waited have not yet gone on. A task goes on after its
  // line has its place (on its executor, later): until then a task of the
  // same thread that finds room must not pass it, or what the two do next
  // (a record's place in a connection's order) comes the wrong way round.
  bool someoneWaits() const { return !waiters_.empty() || resuming_ != 0; }

  // With mu_ held: waiting lines take the room in the order they came.
  void admitWaiters(std::vector<Waiter>& resumed) {
    while (!waiters_.empty() && fits(waiters_.front().bytes.size())) {
      Waiter& w = waiters_.front();
      put(w.fd, std::move(w.bytes));
      if (w.ex) resumed.push_back(std::move(w));  // else nobody waits, or its loop is gone (forget)
      waiters_.pop_front();
    }
    resuming_ += resumed.size();
  }

  // Lets the tasks of admitted lines go on, each on its executor; once the
  // last has (or its loop has ended without running it), lines that waited
  // meanwhile are admitted. With postMu_ held from their admission on, so
  // that forget() never misses a task on its way to a loop.
  void resume(std::vector<Waiter>& resumed) {
    for (auto& w : resumed) asio::post(w.ex, [gone = Resumed(this), done = std::move(w.done)] { done(); });
  }
  void wentOn() {
    std::vector<Waiter> next;
    std::lock_guard posting(postMu_);
    {
      std::lock_guard lock(mu_);
      if (--resuming_ == 0) admitWaiters(next);
    }
    resume(next);
  }
  // Held by a resumed task: the writer hears of it when the task is done
  // with, run or not.
  struct Resumed {
    explicit Resumed(Writer* w) : w(w) {}
    Resumed(Resumed&& o) noexcept : w(std::exchange(o.w, nullptr)) {}
    Resumed& operator=(Resumed&&) = delete;
    ~Resumed() {
      if (w) w->wentOn();
    }
    Writer* w;
  };

  static void writeLines(int fd, std::vector<iovec>& iov) {
    size_t at = 0;
    while (at < iov.size()) {
      const ssize_t n = ::writev(fd, iov.data() + at, static_cast<int>(std::min<size_t>(iov.size() - at, IOV_MAX)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // a console that refuses lines loses them
      }
      size_t left = static_cast<size_t>(n);
      while (at < iov.size() && left >= iov[at].iov_len) left -= iov[at++].iov_len;
      if (at < iov.size()) {
        iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
        iov[at].iov_len -= left;
      }
    }
  }

  // Taken before mu_ by whoever admits waiting lines and posts their tasks,
  // and by forget(). Recursive: a post may drop its task at once (a loop
  // that has shut down), which admits the next ones from within.
  std::recursive_mutex postMu_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  bool sleeping_ = false;
  bool writing_ = false;  // the writer has lines in hand
  enum class Kind { Unknown, File, NoWait, Poll };
  Kind kind_[2] = {Kind::Unknown, Kind::Unknown};  // standard output, standard error
  std::deque<Line> queue_;
  std::deque<Waiter> waiters_;
  size_t queuedBytes_ = 0;
  size_t reservedBytes_ = 0;
  size_t resuming_ = 0;  // admitted waiters whose tasks have not gone on yet
  uint64_t queuedTotal_ = 0;
  uint64_t writtenTotal_ = 0;
};

Writer& writer() {
  static Writer* w = new Writer;  // never destroyed: see Writer
  return *w;
}

std::string logLineNow(std::string_view message) { return formatLogLine(std::time(nullptr), message); }

// Standard-output lines that tasks of an event loop's thread hand over
// during one turn of the loop: they go out together, in one write, from a
// handler posted to the loop (so before it waits again). Their room in the
// queue is reserved as each line comes, so the bound holds.
struct Batch {
  bool on = false;
  asio::any_io_executor ex;
  std::string lines;
  bool posted = false;
};
thread_local Batch batch;
// A batch this large goes out at once.
constexpr size_t kBatchBytes = 64 * 1024;

void flushBatch() {
  batch.posted = false;
  if (batch.lines.empty()) return;
  writer().putReserved(STDOUT_FILENO, batch.lines);
  batch.lines.clear();
  if (batch.lines.capacity() > kBatchBytes) std::string().swap(batch.lines);
}

}  // namespace

void batchConsoleLines(const asio::any_io_executor& ex) {
  batch.on = true;
  batch.ex = ex;
}

void flushConsoleLines() { flushBatch(); }

void endConsoleBatching() {
  flushBatch();
  batch.on = false;
  batch.ex = {};
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string formatLogLine(std::time_t when, std::string_view message) {
  // Lines come many to a second: the time's text is made once a second
  // per thread.
  thread_local std::time_t headSecond = -1;
  thread_local char head[32];
  thread_local int n = 0;
  if (when != headSecond) {
    std::tm tm{};
    localtime_r(&when, &tm);
    n = std::snprintf(head, sizeof head, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    headSecond = when;
  }
  std::string line;
  line.reserve(static_cast<size_t>(n) + message.size() + 1);
  line.append(head, static_cast<size_t>(n));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void print(std::string_view text) {
  flushBatch();  // this thread's earlier lines first
  std::string line(text);
  writer().tryPut(STDOUT_FILENO, line, true);
}

void logLine(std::string_view message) {
  std::string line = logLineNow(message);
  writer().tryPut(STDERR_FILENO, line, true);
}

bool tryPrint(std::string& text) {
  if (!batch.on) return writer().tryPut(STDOUT_FILENO, text, false);
  if (!writer().reserve(text.size())) return false;
  batch.lines += text;
  if (batch.lines.size() >= kBatchBytes) {
    flushBatch();
  } else if (!batch.posted) {
    batch.posted = true;
    asio::post(batch.ex, [] { flushBatch(); });
  }
  return true;
}

void printThen(std::string text, const asio::any_io_executor& ex, std::function<void()> done) {
  flushBatch();
  if (writer().putOrWait(STDOUT_FILENO, text, ex, done)) done();
}

void logThen(std::string_view message, const asio::any_io_executor& ex, std::function<void()> done) {
  std::string line = logLineNow(message);
  if (writer().putOrWait(STDERR_FILENO, line, ex, done)) done();
}

void logInTurn(std::string_view message) {
  std::string line = logLineNow(message);
  std::function<void()> none;
  writer().putOrWait(STDERR_FILENO, line, {}, none);
}

namespace {

asio::awaitable<void> putAsync(int fd, std::string line) {
  if (fd == STDOUT_FILENO) flushBatch();
  if (writer().tryPut(fd, line, false)) co_return;
  auto ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        std::function<void()> resume = [shared] { (*shared)(); };
        // Room came meanwhile: resume through the executor all the same.
        if (writer().putOrWait(fd, line, ex, resume)) asio::post(ex, std::move(resume));
      },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> printAsync(std::string text) { return putAsync(STDOUT_FILENO, std::move(text)); }

asio::awaitable<void> logAsync(std::string_view message) { return putAsync(STDERR_FILENO, logLineNow(message)); }

void flushConsole() { writer().flush(std::chrono::hours(1)); }

void forgetConsoleWaiters(const asio::execution_context& ctx) { writer().forget(ctx); }

void fatal(std::string_view message) {
  // What was handed over before goes first, unless the console is stuck.
  writer().flush(std::chrono::seconds(1));
  writeAll(STDERR_FILENO, logLineNow(message));
  ::_exit(1);
}

}  // namespace nr

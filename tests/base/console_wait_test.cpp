// The console's writer with standard output on a pipe nobody reads for a
// while. In a process of its own: the writer learns once per process what
// kind of file standard output is, and the other console tests give it
// regular files.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/console.h"
#include "server/io_pool.h"

namespace nr {
namespace {

// A line that waited for room has its place before any later line, and its
// task goes on before the task of a later line of the same loop: a task that
// finds room in the moment between the two must not pass the waiting one, or
// the records they go on to place change order.
TEST(Console, ATaskThatWaitedGoesOnBeforeALaterOne) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const int saved = dup(STDOUT_FILENO);
  dup2(p[1], STDOUT_FILENO);
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::vector<std::string> order;
  auto went = [&](const char* who) {
    order.push_back(who);
    if (order.size() == 2) guard.reset();
  };
  const std::string big(2 << 20, 'x');
  print(big + "\n");  // more than the queue's bound, into a pipe nobody reads yet
  printThen("first\n", io.get_executor(), [&] { went("first"); });
  boost::asio::post(io, [&] {
    std::string line = "second\n";
    if (tryPrint(line)) went("second");
    else printThen(std::move(line), io.get_executor(), [&] { went("second"); });
  });
  // Read until the waiting line is out: its task is posted by then, behind
  // the later one.
  std::string got;
  char buf[65536];
  while (got.size() < big.size() + 7 || got.compare(big.size() + 1, 6, "first\n") != 0) {
    const ssize_t n = read(p[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  io.run();
  while (got.size() < big.size() + 1 + 6 + 7) {
    const ssize_t n = read(p[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  flushConsole();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(p[0]);
  close(p[1]);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(got.substr(big.size() + 1), "first\nsecond\n");
}

// Reads from fd until `got` holds n bytes.
void readUntil(int fd, std::string& got, size_t n) {
  char buf[65536];
  while (got.size() < n) {
    const ssize_t r = read(fd, buf, sizeof buf);
    ASSERT_GT(r, 0);
    got.append(buf, static_cast<size_t>(r));
  }
}

// The I/O threads end, and their loops go, while a line of one of their
// tasks waits for room (a failure line at shutdown, standard output on a
// slow pipe): the line is still written in its turn, before later ones, and
// its task goes with the loop instead of being posted to it once there is
// room (into a loop that is gone).
TEST(Console, ALineWhoseLoopHasGoneIsWrittenWithoutItsTask) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const int saved = dup(STDOUT_FILENO);
  dup2(p[1], STDOUT_FILENO);
  const std::string big(2 << 20, 'x');
  print(big + "\n");  // more than the queue's bound, into a pipe nobody reads yet
  const std::string gone = "from a loop that is gone\n", later = "later\n";
  bool ran = false;
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> task = held;
  {
    IoPool pool(2);
    pool.start([](boost::asio::io_context& io) { io.run(); });
    printThen(gone, pool.context(1).get_executor(), [&ran, held = std::move(held)] { ran = true; });
  }
  if (!task.expired()) {
    // Left waiting, it would be posted to the loop that is gone once the
    // pipe is read.
    dup2(saved, STDOUT_FILENO);
    FAIL() << "the task outlived its loop";
  }
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  bool wentOn = false;
  printThen(later, io.get_executor(), [&] {
    wentOn = true;
    guard.reset();
  });
  std::string got;
  readUntil(p[0], got, big.size() + 1 + gone.size() + later.size());
  io.run_for(std::chrono::minutes(1));  // the later task is posted once its line is out
  flushConsole();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(p[0]);
  close(p[1]);
  EXPECT_EQ(got.substr(big.size() + 1), gone + later);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(wentOn);
}

// A logger line that nobody waits for (a failed write's line on a record's
// own loop) goes after the lines that wait before it, and is not lost,
// though its caller goes on at once.
TEST(Console, ALineNobodyWaitsForKeepsItsTurn) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const int saved = dup(STDERR_FILENO);
  dup2(p[1], STDERR_FILENO);
  logLine(std::string(2 << 20, 'x'));  // more than the queue's bound, into a pipe nobody reads yet
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  bool firstWent = false;
  logThen("first waits", io.get_executor(), [&] {
    firstWent = true;
    guard.reset();
  });
  logInTurn("second goes on");
  std::string got;
  char buf[65536];
  while (got.find("second goes on\n") == std::string::npos) {
    pollfd pfd{p[0], POLLIN, 0};
    if (poll(&pfd, 1, 60000) != 1) break;  // the line never came
    const ssize_t r = read(p[0], buf, sizeof buf);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  io.run_for(std::chrono::minutes(1));
  flushConsole();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(p[0]);
  close(p[1]);
  const size_t first = got.find("first waits\n"), second = got.find("second goes on\n");
  ASSERT_NE(second, std::string::npos) << "the line nobody waited for was lost";
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_TRUE(firstWent);
}

}  // namespace
}  // namespace nr

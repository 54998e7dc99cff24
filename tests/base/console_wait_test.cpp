// The console's writer with standard output on a pipe nobody reads for a
// while. In a process of its own: the writer learns once per process what
// kind of file standard output is, and the other console tests give it
// regular files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <string>
#include <vector>

#include "base/console.h"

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

}  // namespace
}  // namespace nr

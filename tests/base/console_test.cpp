#include "base/console.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace nr {
namespace {

TEST(Console, LogLineFormat) {
  const std::time_t t = 1700000000;  // 2023-11-14 23:13:20 in the tests' zone (+01:00)
  EXPECT_EQ(formatLogLine(t, "hello"), "2023/11/14 23:13:20 hello\n");
  EXPECT_EQ(formatLogLine(t, "ends in a feed\n"), "2023/11/14 23:13:20 ends in a feed\n");
  EXPECT_EQ(formatLogLine(t, "trailing blank "), "2023/11/14 23:13:20 trailing blank \n");
  EXPECT_EQ(formatLogLine(t, ""), "2023/11/14 23:13:20 \n");
  EXPECT_EQ(formatLogLine(t, "two\nlines"), "2023/11/14 23:13:20 two\nlines\n");
  EXPECT_EQ(formatLogLine(t, "100% %s %v"), "2023/11/14 23:13:20 100% %s %v\n");
  EXPECT_EQ(formatLogLine(0, "x"), "1970/01/01 01:00:00 x\n");
}

// Runs fn with the given descriptor (standard output or error) sent to a file,
// and returns what was written there.
template <typename Fn>
std::string capture(int fd, Fn fn) {
  char path[] = "/tmp/nr-console-XXXXXX";
  int tmp = mkstemp(path);
  EXPECT_GE(tmp, 0);
  int saved = dup(fd);
  dup2(tmp, fd);
  fn();
  flushConsole();
  dup2(saved, fd);
  close(saved);
  close(tmp);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(path);
  return ss.str();
}

// Lines written by many threads at once come out whole: each is one write
// under the logger's lock, so none is split by another.
TEST(Console, ConcurrentLinesNeverMix) {
  constexpr int kThreads = 8, kLines = 300;
  const std::string out = capture(STDERR_FILENO, [] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          logLine("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                  std::string(2000, static_cast<char>('a' + t)));
        }
      });
    }
    for (auto& th : threads) th.join();
  });
  std::istringstream lines(out);
  std::string line;
  std::set<std::string> seen;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_GE(line.size(), 20u);
    EXPECT_EQ(line[4], '/');
    EXPECT_EQ(line[19], ' ');
    std::istringstream words(line.substr(20));
    std::string w1, w2, w3, body;
    int t, i;
    words >> w1 >> t >> w2 >> i >> body;
    ASSERT_EQ(w1, "thread");
    EXPECT_EQ(body, std::string(2000, static_cast<char>('a' + t)));
    seen.insert(std::to_string(t) + "/" + std::to_string(i));
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// Lines that a thread running an event loop hands over with tryPrint() go
// out together once the loop's turn is over (before it waits again), and a
// line the thread prints otherwise comes after them, not before.
TEST(Console, BatchedLinesKeepTheirOrderAndLeaveWithTheTurn) {
  boost::asio::io_context io;
  std::string afterTurn;
  const std::string out = capture(STDOUT_FILENO, [&] {
    boost::asio::post(io, [&] {
      batchConsoleLines(io.get_executor());
      for (std::string line : {"a\n", "b\n"}) EXPECT_TRUE(tryPrint(line));
      print("c\n");
      std::string d = "d\n";
      EXPECT_TRUE(tryPrint(d));
    });
    io.poll();  // the turn, then the posted hand-over; the loop would wait now
    flushConsole();
    std::ifstream now("/proc/self/fd/1", std::ios::binary);  // the capture's file
    afterTurn.assign(std::istreambuf_iterator<char>(now), {});
    endConsoleBatching();
  });
  EXPECT_EQ(afterTurn, "a\nb\nc\nd\n");
  EXPECT_EQ(out, "a\nb\nc\nd\n");
}

TEST(Console, PrintAddsNothing) {
  const std::string out = capture(STDOUT_FILENO, [] {
    print("User a%sb\nc connected\n");
    print("no feed");
  });
  EXPECT_EQ(out, "User a%sb\nc connected\nno feed");
}

}  // namespace
}  // namespace nr

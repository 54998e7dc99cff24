#include "base/log_limit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nr {
namespace {

using std::chrono::milliseconds;

// Each line offered at a time (ms after the start): whether it went, and
// how many held back lines the ones that went reported.
TEST(LogLimit, AtMostABurstAPeriodTheRestCounted) {
  struct Case {
    std::string name;
    int burst;
    std::vector<int> at;
    std::string went;  // one character a line: + went, - held back
    std::vector<uint64_t> reported;
  } cases[] = {
      {"one a second", 1, {0, 10, 999, 1000, 1500, 2999, 3000, 4000}, "+--+-+-+", {0, 2, 1, 1}},
      {"five a second", 5, {0, 1, 2, 3, 4, 5, 6, 1000, 1001}, "+++++--++", {0, 0, 0, 0, 0, 2, 0}},
      {"a period starts with the first line after one ended", 1, {0, 5000, 5500, 6000}, "++-+", {0, 0, 1}},
  };
  for (const auto& c : cases) {
    LogLimit limit(c.burst);
    const auto start = LogLimit::Clock::now();
    std::string went;
    std::vector<uint64_t> reported;
    for (int ms : c.at) {
      uint64_t heldBack = 99;
      const bool ok = limit.allow(heldBack, start + milliseconds(ms));
      went += ok ? '+' : '-';
      if (ok) reported.push_back(heldBack);
    }
    EXPECT_EQ(went, c.went) << c.name;
    EXPECT_EQ(reported, c.reported) << c.name;
  }
}

}  // namespace
}  // namespace nr

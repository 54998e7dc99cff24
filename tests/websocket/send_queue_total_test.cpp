#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <random>
#include <thread>
#include <vector>

#include "websocket/ws_connection.h"

namespace nr {
namespace {

constexpr uint64_t kSlice = SendQueueTotal::kSlice;

TEST(SendQueueTotal, TakesWithinTheBoundAndKeepsLittleRoomAfterwards) {
  SendQueueTotal total;
  const uint64_t bound = 4 * kSlice;
  EXPECT_TRUE(total.take(kSlice + 1, bound));       // two slices taken, room left
  EXPECT_TRUE(total.take(kSlice - 1, bound));       // from the room
  EXPECT_EQ(total.taken(), 2 * kSlice);
  EXPECT_FALSE(total.take(3 * kSlice, bound));      // would pass the bound
  EXPECT_EQ(total.taken(), 2 * kSlice);             // a refusal takes nothing
  EXPECT_TRUE(total.take(2 * kSlice, bound));       // exactly up to it
  EXPECT_FALSE(total.take(1, bound));
  total.giveBack(kSlice + 1);
  total.giveBack(kSlice - 1);
  total.giveBack(2 * kSlice);
  EXPECT_LE(total.taken(), 2 * kSlice);             // the thread keeps at most two slices
  EXPECT_TRUE(total.take(2 * kSlice, bound));
}

// Threads take and give back room, each giving back on another thread what
// one took: the bytes in use never pass the bound, and once everything is
// given back the shared count holds at most two slices per thread.
TEST(SendQueueTotal, ManyThreadsNeverPassTheBound) {
  SendQueueTotal total;
  const uint64_t bound = 16 * kSlice;
  constexpr int kThreads = 4, kRounds = 20000;
  std::atomic<uint64_t> inUse{0}, highest{0};
  std::atomic<int> refused{0};
  std::vector<std::vector<uint64_t>> handed(kThreads);  // taken by thread t, given back by t+1
  std::barrier allTaken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      std::vector<uint64_t> mine;
      for (int r = 0; r < kRounds; ++r) {
        const uint64_t n = 1 + rng() % (3 * kSlice);
        if (total.take(n, bound)) {
          const uint64_t now = inUse.fetch_add(n) + n;
          uint64_t high = highest.load();
          while (now > high && !highest.compare_exchange_weak(high, now)) {
          }
          mine.push_back(n);
        } else {
          ++refused;
        }
        if (mine.size() > 3) {
          inUse.fetch_sub(mine.front());
          total.giveBack(mine.front());
          mine.erase(mine.begin());
        }
      }
      handed[t] = std::move(mine);
      allTaken.arrive_and_wait();
      for (uint64_t n : handed[(t + 1) % kThreads]) total.giveBack(n);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(highest.load(), bound);
  EXPECT_GT(refused.load(), 0);  // the bound was reached
  EXPECT_LE(total.taken(), 2 * kSlice * kThreads);
}

}  // namespace
}  // namespace nr

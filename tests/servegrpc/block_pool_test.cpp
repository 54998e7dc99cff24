// The session's block pool: blocks given back are handed out again by size,
// what goes back has its contents kept where C's functions keep them, and the
// pool holds no more than it says.
#include "servegrpc/block_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace nr::grpc {
namespace {

TEST(BlockPool, ABlockGivenBackIsHandedOutAgainForTheSameSizeOnly) {
  BlockPool pool;
  struct Case {
    size_t first, again;
    bool same;  // the block comes back
  } cases[] = {
      {1, 40, true},        // one size class
      {40, 48, true},       // the last bytes of the smallest class
      {48, 49, false},      // past it
      {200, 100, false},    // a smaller class is another list
      {1000, 1008, true},   // the largest class
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.again));
    void* p = pool.allocate(c.first);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
    std::memset(p, 0xab, c.first);  // its whole size is there to write
    pool.release(p);
    void* q = pool.allocate(c.again);
    EXPECT_EQ(q == p, c.same);
    pool.release(q);
  }
  pool.release(nullptr);
}

TEST(BlockPool, ZeroedAndResizedBlocksAreWhatCsFunctionsGive) {
  BlockPool pool;
  // A block written over and given back comes back zeroed by allocateZeroed.
  void* dirty = pool.allocate(100);
  std::memset(dirty, 0xff, 100);
  pool.release(dirty);
  auto* z = static_cast<unsigned char*>(pool.allocateZeroed(10, 10));
  ASSERT_EQ(static_cast<void*>(z), dirty);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(z[i], 0) << i;
  pool.release(z);
  EXPECT_EQ(pool.allocateZeroed(std::numeric_limits<size_t>::max() / 2, 3), nullptr);
  EXPECT_EQ(pool.allocate(std::numeric_limits<size_t>::max() - 4), nullptr);

  // Grown within its room, across classes and into malloc's own, or shrunk,
  // a block keeps its bytes; a block of the pool's shrinks where it is.
  auto* p = static_cast<char*>(pool.reallocate(nullptr, 20));
  std::string expect;
  for (size_t size : {20, 48, 100, 500, 1008, 5000, 100000}) {
    SCOPED_TRACE(size);
    const size_t had = expect.size();
    p = static_cast<char*>(pool.reallocate(p, size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, had), expect);
    for (size_t i = had; i < size; ++i) expect.push_back(static_cast<char>('a' + i % 26));
    std::memcpy(p, expect.data(), size);
  }
  p = static_cast<char*>(pool.reallocate(p, 10));  // malloc's own may move it
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, 10), expect.substr(0, 10));
  pool.release(p);
  void* small = pool.allocate(30);
  EXPECT_EQ(pool.reallocate(small, 16), small);  // one of the pool's stays
  pool.release(small);
}

TEST(BlockPool, KeepsNoMoreThanItsListsHold) {
  BlockPool pool;
  std::vector<void*> blocks;
  for (size_t size : {30, 100, 1009})
    for (uint32_t i = 0; i < BlockPool::kKeep + 10; ++i) blocks.push_back(pool.allocate(size));
  for (void* b : blocks) pool.release(b);
  EXPECT_EQ(pool.kept(), 2 * size_t{BlockPool::kKeep});  // beyond the largest class, none
  // What was kept is handed out before anything new is taken.
  std::vector<void*> again;
  for (uint32_t i = 0; i < BlockPool::kKeep; ++i) again.push_back(pool.allocate(30));
  EXPECT_EQ(pool.kept(), size_t{BlockPool::kKeep});
  for (void* b : again) pool.release(b);
}

}  // namespace
}  // namespace nr::grpc

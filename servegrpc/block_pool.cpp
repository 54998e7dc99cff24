/*
 * Tags each block with its size class in a header just before the pointer the caller gets, so
 * release and reallocate need only that pointer. A released block holds its list link in the
 * caller's part, which leaves the tag intact for the next allocate.
 */
#include "servegrpc/block_pool.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace nr::grpc {

namespace {

// In front of every block: its size class (kLarge for malloc's own), in
// room enough to keep the block aligned as malloc's are.
constexpr size_t kHeader = alignof(std::max_align_t);
constexpr uint32_t kLarge = BlockPool::kClasses;

// A free block must have room for its link behind the header, even in the smallest class.
static_assert(BlockPool::kSizes[0] >= kHeader + sizeof(void*));

uint32_t& classOf(void* p) { return *reinterpret_cast<uint32_t*>(static_cast<char*>(p) - kHeader); }

// With a 16-byte header, 48 bytes still fit class 0 (64), while 49 take class 1 (128).
uint32_t classFor(size_t size) {
  for (uint32_t c = 0; c < BlockPool::kClasses; ++c)
    if (size <= BlockPool::kSizes[c] - kHeader) return c;
  return kLarge;
}

}  // namespace

BlockPool::~BlockPool() {
  for (Free*& f : free_) {
    while (f) {
      Free* next = f->next;
      std::free(reinterpret_cast<char*>(f) - kHeader);
      f = next;
    }
  }
}

void* BlockPool::allocate(size_t size) {
  const uint32_t c = classFor(size);
  if (c < kClasses && free_[c]) {
    Free* f = free_[c];
    free_[c] = f->next;
    --count_[c];
    return f;
  }
  // Without this check, size + kHeader could wrap round to a tiny block.
  if (c == kLarge && size > std::numeric_limits<size_t>::max() - kHeader) return nullptr;
  void* block = std::malloc(c < kClasses ? kSizes[c] : size + kHeader);
  if (!block) return nullptr;
  void* p = static_cast<char*>(block) + kHeader;
  classOf(p) = c;
  return p;
}

void BlockPool::release(void* p) {
  if (!p) return;
  const uint32_t c = classOf(p);
  if (c < kClasses && count_[c] < kKeep) {
    Free* f = static_cast<Free*>(p);
    f->next = free_[c];
    free_[c] = f;
    ++count_[c];
    return;
  }
  std::free(static_cast<char*>(p) - kHeader);
}

void* BlockPool::allocateZeroed(size_t count, size_t size) {
  if (size != 0 && count > std::numeric_limits<size_t>::max() / size) return nullptr;
  void* p = allocate(count * size);
  if (p) std::memset(p, 0, count * size);
  return p;
}

void* BlockPool::reallocate(void* p, size_t size) {
  if (!p) return allocate(size);
  const uint32_t c = classOf(p);
  // realloc moves the header along, so the block stays kLarge even when shrunk to a few bytes.
  if (c == kLarge) {
    if (size > std::numeric_limits<size_t>::max() - kHeader) return nullptr;
    void* block = std::realloc(static_cast<char*>(p) - kHeader, size + kHeader);
    return block ? static_cast<char*>(block) + kHeader : nullptr;
  }
  const size_t room = kSizes[c] - kHeader;
  if (size <= room) return p;
  void* q = allocate(size);
  if (!q) return nullptr;
  // The requested size isn't recorded, so the whole old room is copied; q is larger, since size >
  // room.
  std::memcpy(q, p, room);
  release(p);
  return q;
}

size_t BlockPool::kept() const {
  size_t n = 0;
  for (uint32_t c : count_) n += c;
  return n;
}

}  // namespace nr::grpc

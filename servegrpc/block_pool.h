#pragma once
// Memory for one HTTP/2 session (see Session). A call makes nghttp2 take and
// give back a few small blocks (the stream, header values, the frames of its
// answer); here they go back to a list of their size and are handed out
// again, so that a call costs no trip through malloc and free. Blocks larger
// than the largest size, and those beyond what a list keeps, go to malloc
// and free. One thread at a time, as a session is used.

#include <cstddef>
#include <cstdint>

namespace nr::grpc {

class BlockPool {
 public:
  BlockPool() = default;
  ~BlockPool();
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // malloc, free, calloc and realloc, as C has them.
  void* allocate(size_t size);
  void release(void* p);
  void* allocateZeroed(size_t count, size_t size);
  void* reallocate(void* p, size_t size);

  // Blocks kept for reuse, of every size.
  size_t kept() const;

  // Block sizes, the header in front of each block included.
  static constexpr size_t kSizes[] = {64, 128, 256, 512, 1024};
  static constexpr size_t kClasses = sizeof(kSizes) / sizeof(kSizes[0]);
  // Blocks a list keeps at most: a pool holds at most 32 × 1,984 bytes
  // (62 KiB) it does not use.
  static constexpr uint32_t kKeep = 32;

 private:
  struct Free {
    Free* next;
  };
  Free* free_[kClasses] = {};
  uint32_t count_[kClasses] = {};
};

}  // namespace nr::grpc

#pragma once
// What the running server counts: connections per kind, deliveries by
// outcome, echoes, write time-outs, accept back-offs and gRPC calls by
// status code. Each thread counts into a block of its own (no lock and no
// cache line shared with other threads per count); reading sums the blocks.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace nr {

enum class Count : uint8_t {
  HttpOpened,          // HTTP connections accepted and served
  HttpClosed,          // ... that ended or became WebSockets
  HttpRefused,         // answered 503 for the connection limit
  WsOpened,            // WebSocket connections after the 101
  WsClosed,
  GrpcOpened,
  GrpcClosed,
  Delivered,           // a delivery's record was written
  NotConnected,        // nobody registered under the user id
  WriteFailed,         // the write (or the record's encoding) failed
  Echoes,              // records echoed
  WriteTimeouts,       // record writes that ran out of time
  HttpAcceptBackoffs,  // pauses of the HTTP accept loop
  GrpcAcceptBackoffs,  // pauses of the gRPC accept loop
  kNumber
};

constexpr size_t kGrpcCodes = 17;

class Counters {
 public:
  Counters() : blocks_(std::make_unique<Block[]>(kBlocks)) {}

  void add(Count c, uint64_t n = 1) { bump(mine().counts[static_cast<size_t>(c)], n); }
  void grpcStatus(int code) {
    if (code >= 0 && static_cast<size_t>(code) < kGrpcCodes) bump(mine().grpc[static_cast<size_t>(code)], 1);
  }

  uint64_t total(Count c) const {
    uint64_t sum = 0;
    for (size_t i = 0; i < kBlocks; ++i) sum += blocks_[i].counts[static_cast<size_t>(c)].load(std::memory_order_relaxed);
    return sum;
  }
  uint64_t grpcTotal(int code) const {
    uint64_t sum = 0;
    for (size_t i = 0; i < kBlocks; ++i) sum += blocks_[i].grpc[static_cast<size_t>(code)].load(std::memory_order_relaxed);
    return sum;
  }
  // Connections open now: opened less closed.
  uint64_t open(Count opened, Count closed) const { return total(opened) - total(closed); }

 private:
  // Threads beyond the first kBlocks - 1 share the last block, where counts
  // are added atomically.
  static constexpr size_t kBlocks = 64;
  struct alignas(64) Block {
    std::array<std::atomic<uint64_t>, static_cast<size_t>(Count::kNumber)> counts{};
    std::array<std::atomic<uint64_t>, kGrpcCodes> grpc{};
  };

  static size_t threadIndex() {
    static std::atomic<size_t> next{0};
    thread_local const size_t index = std::min(next.fetch_add(1, std::memory_order_relaxed), kBlocks - 1);
    return index;
  }
  Block& mine() const { return blocks_[threadIndex()]; }
  static void bump(std::atomic<uint64_t>& v, uint64_t n) {
    if (threadIndex() == kBlocks - 1) v.fetch_add(n, std::memory_order_relaxed);
    else v.store(v.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }

  std::unique_ptr<Block[]> blocks_;
};

}  // namespace nr

#pragma once
// What the running server counts (the link to other nodes keeps its own
// counts, broker/broker_counts.h): connections per kind (WebSocket endings
// by reason), deliveries by outcome and how long they took, echoes, write
// time-outs, accept back-offs, HTTP answers by status and gRPC calls by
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
  // Why WebSocket connections ended (each also counts as WsClosed).
  WsClosedClient,        // the client closed or went away
  WsClosedError,         // a read failed, or the client broke the protocol or sent a non-record
  WsClosedWriteTimeout,  // a write ran out of time
  WsClosedSlowConsumer,  // its send queue overflowed
  WsClosedReadLimit,     // a message over the read limit
  WsClosedShutdown,      // the server ended it (drain or stop)
  WsClosedExpired,       // its token ran out
  WsClosedTooMany,       // a newer connection of its user pushed it out (the bound per user)
  // Handshakes refused for their token.
  RefusedMissingToken,
  RefusedInvalidToken,
  RefusedTokenExpired,
  RefusedTokenNotYetValid,
  RefusedOtherUser,
  GrpcOpened,
  GrpcClosed,
  Delivered,           // a delivery's record was written
  NotConnected,        // nobody registered under the user id
  WriteFailed,         // the write (or the record's encoding) failed
  // With a broker (several nodes).
  Published,           // handed to the broker for a user not held here, and some node holds them
  NotConnectedAnywhere,  // ... handed to the broker, which found no node holding the user
  BrokerUnavailable,   // ... dropped instead: the broker was unreachable
  Echoes,              // records echoed
  WriteTimeouts,       // record writes that ran out of time
  HttpAcceptBackoffs,  // pauses of the HTTP accept loop
  GrpcAcceptBackoffs,  // pauses of the gRPC accept loop
  kNumber
};

constexpr size_t kGrpcCodes = 17;

// The HTTP statuses counted by name; any other is counted as "other".
constexpr std::array<int, 15> kHttpStatuses = {101, 200, 204, 400, 403, 404, 405, 408, 413, 426, 431, 500, 502, 503, 505};
constexpr size_t kHttpStatusSlots = kHttpStatuses.size() + 1;

// Upper bounds, in nanoseconds, of the delivery-duration histogram's
// buckets (10 µs to 10 s); one more bucket holds the rest.
constexpr std::array<uint64_t, 19> kDurationBounds = {
    10'000,      25'000,      50'000,      100'000,       250'000,       500'000,      1'000'000,
    2'500'000,   5'000'000,   10'000'000,  25'000'000,    50'000'000,    100'000'000,  250'000'000,
    500'000'000, 1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000};
constexpr size_t kDurationSlots = kDurationBounds.size() + 1;

class Counters {
 public:
  Counters() : blocks_(std::make_unique<Block[]>(kBlocks)) {}

  void add(Count c, uint64_t n = 1) { bump(mine().counts[static_cast<size_t>(c)], n); }
  void grpcStatus(int code) {
    if (code >= 0 && static_cast<size_t>(code) < kGrpcCodes) bump(mine().grpc[static_cast<size_t>(code)], 1);
  }

  void httpStatus(int status) {
    size_t i = 0;
    while (i < kHttpStatuses.size() && kHttpStatuses[i] != status) ++i;
    bump(mine().http[i], 1);
  }
  // One delivery's duration.
  void duration(uint64_t ns) {
    size_t i = 0;
    while (i < kDurationBounds.size() && ns > kDurationBounds[i]) ++i;
    Block& b = mine();
    bump(b.durations[i], 1);
    bump(b.durationSum, ns);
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
  uint64_t httpTotal(size_t slot) const {
    uint64_t sum = 0;
    for (size_t i = 0; i < kBlocks; ++i) sum += blocks_[i].http[slot].load(std::memory_order_relaxed);
    return sum;
  }
  // Deliveries per duration bucket (not cumulative), and their sum in ns.
  std::array<uint64_t, kDurationSlots> durations(uint64_t& sumNs) const {
    std::array<uint64_t, kDurationSlots> out{};
    sumNs = 0;
    for (size_t i = 0; i < kBlocks; ++i) {
      for (size_t k = 0; k < kDurationSlots; ++k) out[k] += blocks_[i].durations[k].load(std::memory_order_relaxed);
      sumNs += blocks_[i].durationSum.load(std::memory_order_relaxed);
    }
    return out;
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
    std::array<std::atomic<uint64_t>, kHttpStatusSlots> http{};
    std::array<std::atomic<uint64_t>, kDurationSlots> durations{};
    std::atomic<uint64_t> durationSum{0};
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

#pragma once
// What the link to other nodes counts. Counted on the link's own event loop
// only, read at a scrape from any thread.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace nr::broker {

enum class BrokerCount : uint8_t {
  Reconnects,           // links made again after one was lost
  Dropped,              // records from the broker dropped (malformed, or too many waiting)
  RejectedTag,          // node messages without the right tag (with a nodes' secret)
  RejectedUnknownNode,  // announces from nodes not heard alive
  kNumber
};

class BrokerCounts {
 public:
  void add(BrokerCount c) {
    auto& v = counts_[static_cast<size_t>(c)];
    v.store(v.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);  // one writer
  }
  uint64_t total(BrokerCount c) const { return counts_[static_cast<size_t>(c)].load(std::memory_order_relaxed); }

 private:
  std::array<std::atomic<uint64_t>, static_cast<size_t>(BrokerCount::kNumber)> counts_{};
};

}  // namespace nr::broker

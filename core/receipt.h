#pragma once
// What a publisher learns of one record's way: the connections on this node
// it was written to or queued for, how many of those writes completed, the
// other nodes that took it, and whether every write, here and on those
// nodes, had ended. The delivery path and the broker fill it in from any
// thread; the publisher reads it when it answers (at once, or once it is
// complete, or at its deadline, whichever comes first).
//
// "Written" means the socket took every byte of the record; not that the
// client read it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace nr {

class Receipt {
 public:
  struct Report {
    uint32_t localConnections = 0;
    uint32_t nodes = 0;
    uint32_t delivered = 0;
    bool complete = false;
  };

  // awaitNodes: nodes that take the record are asked to report its writes
  // back; without, a record handed to other nodes never counts as complete.
  explicit Receipt(bool awaitNodes = false) : awaitNodes_(awaitNodes) {}

  bool awaitNodes() const { return awaitNodes_; }

  // The delivery path: a connection here is about to be given the record;
  // refused() if it did not take it. Each starting() is followed by one
  // ended().
  void starting();
  void refused();
  void ended(bool written);
  // The record is on its way to the broker; handedOn() follows with the
  // number of nodes that took it (Redis's count of the channel's
  // subscribers, 0 when it was dropped) and whether this node was among them.
  void publishing();
  void handedOn(uint32_t subscribers, bool selfCounted);
  // A node that took the record reports its writes (self: this node, whose
  // copy came back and which Redis counted too).
  void reported(uint32_t delivered, bool self);
  // The delivery call has placed the record everywhere it goes here.
  void settle();

  Report report() const;

  // f runs once, when the receipt becomes complete (at once if it is), on
  // the thread that completed it.
  void whenComplete(std::function<void()> f);

 private:
  uint32_t othersLocked() const;
  bool completeLocked() const;
  void check(std::unique_lock<std::mutex>& lock);

  const bool awaitNodes_;
  mutable std::mutex mu_;
  uint32_t local_ = 0, delivered_ = 0, writesOpen_ = 0;
  uint32_t subscribers_ = 0, reports_ = 0;  // reports_: from other nodes
  bool selfCounted_ = false, selfReported_ = false;
  bool publishOpen_ = false, settled_ = false;
  std::function<void()> onComplete_;
};

using ReceiptPtr = std::shared_ptr<Receipt>;

}  // namespace nr

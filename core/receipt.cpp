/*
 * Gathers the events of one record's delivery as counters under one mutex. Events that may be the
 * last to arrive end in check(), which runs the stored callback once completeLocked() holds. Node
 * reports may come before handedOn(), so both counts are stored and compared afresh each time.
 */
#include "core/receipt.h"

namespace nr {

void Receipt::starting() {
  std::lock_guard lock(mu_);
  ++writesOpen_;
  ++local_;
}

void Receipt::refused() {
  std::lock_guard lock(mu_);
  if (local_ > 0) --local_;
}

void Receipt::ended(bool written) {
  std::unique_lock lock(mu_);
  if (writesOpen_ > 0) --writesOpen_;
  if (written) ++delivered_;
  check(lock);
}

void Receipt::publishing() {
  std::lock_guard lock(mu_);
  publishOpen_ = true;
}

void Receipt::handedOn(uint32_t subscribers, bool selfCounted) {
  std::unique_lock lock(mu_);
  publishOpen_ = false;
  subscribers_ = subscribers;
  selfCounted_ = selfCounted && subscribers > 0;
  check(lock);
}

void Receipt::reported(uint32_t delivered, bool self) {
  std::unique_lock lock(mu_);
  if (self) {
    selfReported_ = true;
  } else {
    ++reports_;
    delivered_ += delivered;
  }
  check(lock);
}

void Receipt::settle() {
  std::unique_lock lock(mu_);
  settled_ = true;
  check(lock);
}

uint32_t Receipt::othersLocked() const {
  // The two flags together take off one, not two: handedOn(3, true) leaves 2 others, and this
  // node's returning copy changes nothing.
  const uint32_t self = (selfCounted_ || selfReported_) ? 1 : 0;
  return subscribers_ > self ? subscribers_ - self : 0;
}

bool Receipt::completeLocked() const {
  // Without settled_, a first write ending before the second starts would bring writesOpen_ to 0
  // and complete too early.
  if (!settled_ || writesOpen_ > 0 || publishOpen_) return false;
  // Every other node that Redis counted has reported. This node's own copy
  // is left out: its writes here are the local ones.
  const uint32_t others = othersLocked();
  return others == 0 || (awaitNodes_ && reports_ >= others);
}

Receipt::Report Receipt::report() const {
  std::lock_guard lock(mu_);
  Report r;
  r.localConnections = local_;
  r.nodes = othersLocked();
  r.delivered = delivered_;
  r.complete = completeLocked();
  return r;
}

void Receipt::whenComplete(std::function<void()> f) {
  std::unique_lock lock(mu_);
  onComplete_ = std::move(f);
  check(lock);
}

void Receipt::check(std::unique_lock<std::mutex>& lock) {
  if (!onComplete_ || !completeLocked()) return;
  // Emptied under the lock, so f cannot run twice; called after the unlock, so f may call report()
  // without deadlock.
  auto f = std::move(onComplete_);
  onComplete_ = nullptr;
  lock.unlock();
  f();
}

}  // namespace nr

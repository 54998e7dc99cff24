/*
 * Carries work between threads and the link's event loop, and follows each record until its
 * publisher can be answered. Operations from any thread gather in the inbox and reach the engine's
 * take() as one batch. Records from other nodes go through arrive to the delivery path, and their
 * outcome returns through sendReport. On the publishing side, recordMessage gives out the number,
 * awaitReports files the receipt under it, and passedHere or reportedHere looks it up again. The
 * receipt table and the log counts have no lock, so they belong to the loop.
 */
#include "broker/link.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <random>

#include "base/console.h"
#include "base/strings.h"
#include "broker/texts.h"
#include "core/notification.h"

namespace nr::broker {

std::string randomNodeId() {
  std::random_device rd;
  const uint64_t v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// nodeId_ reads settings_, not the parameter, which has been moved from by then. This relies on
// settings_ being declared before nodeId_ in the class.
Link::Link(asio::io_context& ctx, LinkSettings settings, Delivery& delivery, Registry& registry,
           AsyncMutex& registryLock, Counters& counters)
    : ctx_(ctx),
      settings_(std::move(settings)),
      nodeId_(settings_.nodeId.empty() ? randomNodeId() : settings_.nodeId),
      delivery_(delivery),
      registry_(registry),
      registryLock_(registryLock),
      counters_(counters) {}

void Link::enqueue(Op op) {
  std::lock_guard lock(inboxMu_);
  inbox_.push_back(std::move(op));
  // While a wake is pending, further operations only join the inbox, so a burst costs one posted
  // handler.
  if (!wakePosted_) {
    wakePosted_ = true;
    asio::post(ctx_, [this] { takeInbox(); });
  }
}

void Link::takeInbox() {
  std::vector<Op> ops;
  {
    std::lock_guard lock(inboxMu_);
    // Swapped out so that take() runs without the lock and may itself enqueue. The flag is cleared
    // under the same lock: an operation arriving after the swap posts its own wake instead of
    // being stranded.
    ops.swap(inbox_);
    wakePosted_ = false;
  }
  take(ops);
}

void Link::held(std::string_view userId, uint64_t entry) {
  enqueue(Op{.kind = Op::Held, .userId = std::string(userId), .entry = entry});
}

void Link::released(std::string_view userId) { enqueue(Op{.kind = Op::Released, .userId = std::string(userId)}); }

std::string Link::reportChannel(std::string_view node) const {
  std::string c = settings_.channelPrefix + "r:";
  c.append(node);
  return c;
}

// Numbers start at 1, since 0 in a message means that nobody waits.
uint64_t Link::recordMessage(std::string& out, std::string_view channel, std::string_view details,
                             std::string_view payload, const Error& encodeErr, const ReceiptPtr& receipt) {
  // Holders report back only to a publisher that waits for them.
  const uint64_t receiptId =
      receipt && receipt->awaitNodes() && settings_.reports ? lastReceipt_.fetch_add(1) + 1 : 0;
  if (encodeErr)
    appendUnencodableMessage(out, nodeId_, encodeErr.text(), details, signing(channel), receiptId);
  else
    appendRecordMessage(out, nodeId_, payload, signing(channel), receiptId);
  return receiptId;
}

void Link::arrive(std::string_view userId, const Envelope& m) {
  if (deliveriesInFlight_.load(std::memory_order_relaxed) >= kMaxDeliveriesInFlight) {
    counts_.add(BrokerCount::Dropped);
    ++overflowSinceLog_;
    // Reporting 0 tells the waiting publisher that nothing was written here, rather than leaving
    // it without word from this node.
    if (m.receipt != 0) sendReport(m.node, m.receipt, 0);
    return;
  }
  // Records are read back and written out again, so that a client gets the
  // same bytes whatever published them (another node or a back-end).
  std::string details, payload;
  Error encodeErr;
  if (m.kind == Envelope::Kind::Unencodable) {
    details = std::string(m.details);
    // Another party's text, bound for the log: escaped.
    encodeErr = Error(escapeControl(m.error));
  } else {
    // The channel names the user; the record's own mainuid is content.
    Notification n;
    if (decodeNotification(m.record, n)) {
      malformedHere();
      if (m.receipt != 0) sendReport(m.node, m.receipt, 0);
      return;
    }
    // A record that decodes but cannot be written out again still goes on, as an error with its
    // details, like one that arrived unencodable.
    if (Error e = encodeNotification(n, payload)) {
      payload.clear();
      encodeErr = std::move(e);
    }
    details = std::move(n.Details);
  }
  deliveriesInFlight_.fetch_add(1, std::memory_order_relaxed);
  ReceiptPtr receipt;
  if (m.receipt != 0) {
    // The publisher hears once every write here has ended.
    receipt = std::make_shared<Receipt>();
    // The callback takes a plain pointer because a shared one, kept inside the receipt it belongs
    // to, would hold that receipt alive. The node is copied, as m only views the message and the
    // writes may end after this returns.
    receipt->whenComplete([this, r = receipt.get(), node = std::string(m.node), number = m.receipt] {
      sendReport(node, number, r->report().delivered);
    });
  }
  delivery_.deliverFromBroker(
      userId, details, payload, std::move(encodeErr), ctx_.get_executor(),
      [this] { deliveriesInFlight_.fetch_sub(1, std::memory_order_relaxed); }, std::move(receipt));
}

void Link::dropEntry(std::string_view userId, uint64_t entry) {
  asio::co_spawn(ctx_, removeRegistryEntry(registry_, registryLock_, std::string(userId), entry), asio::detached);
}

// A record of this node's own is settled directly on its receipt; for another node's, a report of
// 0 goes out over Redis.
void Link::passedHere(const Envelope& m) {
  if (m.node != nodeId_) return sendReport(m.node, m.receipt, 0);
  if (auto r = awaiting(m.receipt)) r->reported(0, true);
}

void Link::reportedHere(const Envelope& m) {
  if (auto r = awaiting(m.receipt)) r->reported(m.delivered, m.node == nodeId_);
}

void Link::awaitReports(uint64_t receiptId, const ReceiptPtr& receipt) { awaiting_[receiptId] = receipt; }

// Null both for a number never filed or already swept and for a receipt its publisher has let go,
// so a late report is simply ignored.
std::shared_ptr<Receipt> Link::awaiting(uint64_t receipt) {
  auto it = awaiting_.find(receipt);
  return it == awaiting_.end() ? nullptr : it->second.lock();
}

void Link::tickShared(const std::function<void()>& engineLines) {
  // The table holds weak pointers, which keep no receipt alive but leave their entries behind;
  // without this sweep it would grow with each record awaited.
  std::erase_if(awaiting_, [](const auto& a) { return a.second.expired(); });
  if (rejectedSinceLog_) {
    logLine(text::nodeMessagesIgnored(rejectedSinceLog_));
    rejectedSinceLog_ = 0;
  }
  engineLines();
  // Logged as a sum and then zeroed: 40 malformed records between two ticks make one line, and a
  // quiet second makes none.
  if (malformedSinceLog_) {
    logLine(text::malformedDropped(malformedSinceLog_));
    malformedSinceLog_ = 0;
  }
  if (overflowSinceLog_) {
    logLine(text::tooManyWaiting(overflowSinceLog_));
    overflowSinceLog_ = 0;
  }
}

}  // namespace nr::broker

#pragma once
// What every engine linking this node to the others shares (one Redis, or a
// Redis Cluster's primaries): the hand-over from any thread to the link's
// event loop, records from other nodes handed to the delivery path, the
// holders' reports to publishers that wait for them, and what the server
// and the publisher API ask of a link.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <hiredis/hiredis.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/async_mutex.h"
#include "base/metric_list.h"
#include "broker/broker_counts.h"
#include "broker/envelope.h"
#include "broker/redis_url.h"
#include "core/broker.h"
#include "core/counters.h"
#include "core/delivery.h"
#include "core/registry.h"

namespace nr::broker {

namespace asio = boost::asio;

struct LinkSettings {
  RedisAddress address;  // one Redis; with seeds, only its credentials count
  // A Redis Cluster's seed nodes: when there are any, the link is to the
  // cluster (sharded pub/sub), not to one Redis.
  std::vector<RedisAddress> seeds;
  std::string channelPrefix = "notify-relay:";
  std::string nodeId;  // a random one when empty
  // The nodes' shared secret: every node message is tagged with it, and
  // messages without the right tag are ignored. Empty: untagged.
  std::string nodeSecret;
  // Users may hold connections on several nodes at once (a bound of
  // connections per user): see Membership's shared mode.
  bool sharedUsers = false;
  // Publishers on this node may wait for the holders' reports (the
  // publisher API): the node listens on its report channel.
  bool reports = false;
};

class Link : public Broker {
 public:
  using Clock = std::chrono::steady_clock;
  // Every Redis connection pair (one Redis's, or each primary's): a heartbeat
  // a second, dead after 3 s without one back or without an answer, 2 s to
  // connect, and jittered back-off from 100 ms doubling to 5 s.
  static constexpr auto kHeartbeat = std::chrono::seconds(1);
  static constexpr auto kDeadAfter = std::chrono::seconds(3);
  static constexpr auto kConnectTimeout = std::chrono::seconds(2);
  static constexpr auto kFirstBackoff = std::chrono::milliseconds(100);
  static constexpr auto kMaxBackoff = std::chrono::milliseconds(5000);
  // Records from other nodes on their way to a connection at once; more are
  // dropped (a slow client never stalls a subscriber connection's reading).
  static constexpr size_t kMaxDeliveriesInFlight = 65536;

  Link(asio::io_context& ctx, LinkSettings settings, Delivery& delivery, Registry& registry, AsyncMutex& registryLock,
       Counters& counters);

  // Starts linking (on the event loop). stop() ends the link for good, from
  // any thread; records waiting for an answer are answered.
  virtual void start() = 0;
  virtual void stop() = 0;
  // Whether records for users held elsewhere can go out (a cluster: to at
  // least one primary).
  virtual bool up() const = 0;
  // User channels Redis has confirmed for this node.
  virtual size_t subscriptions() const = 0;
  const BrokerCounts& counts() const { return counts_; }
  const std::string& nodeId() const { return nodeId_; }

  // How many subscribers each user's channel has on Redis, this node's own
  // subscription left out. answer() runs on the link's event loop; with the
  // link down, with nothing.
  using PresenceAnswer = std::function<void(std::vector<uint32_t>)>;
  virtual void presence(std::vector<std::string> userIds, PresenceAnswer answer) = 0;

  // Appends the engine's own families for a scrape (beyond the shared ones).
  virtual void addMetrics(std::vector<metrics::Family>& /*out*/) const {}

  // Broker: registry changes, handed to the event loop in their order.
  void held(std::string_view userId, uint64_t entry) final;
  void released(std::string_view userId) final;

 protected:
  // A command on a publisher connection waiting for its answer.
  struct Waiting {
    asio::any_io_executor ex;
    std::function<void()> done;  // none: an announce, a heartbeat, a report or a record's copy
    Clock::time_point sent;
    bool record = false;  // a record's (its copy's included)
    ReceiptPtr receipt{};
    std::string userId{};  // with a receipt
    // A query's answer: called with the reply, or none when the link went
    // down first.
    std::function<void(const redisReply*)> query{};
  };
  // What any thread hands the event loop.
  struct Op {
    enum Kind : uint8_t { Held, Released, Publish, Send, Query } kind;
    uint16_t slot = 0;      // a cluster: Publish, Send
    std::string userId{};   // Held, Released; Publish with a receipt
    uint64_t entry = 0;
    std::string command{};  // Publish, Send (one Redis: Query too): the whole command
    asio::any_io_executor ex{};
    std::function<void()> done{};
    ReceiptPtr receipt{};
    uint64_t receiptId = 0;  // holders report under it
    std::function<void(const redisReply*)> query{};  // one Redis: Query's answer
    std::vector<std::string> userIds{};              // a cluster: Query's ids
    PresenceAnswer answer{};                         // a cluster: Query's answer
  };
  // Hands an operation to the event loop, waking it once per batch.
  void enqueue(Op op);
  // On the event loop: the operations handed over since the last call, in
  // their order.
  virtual void take(std::vector<Op>& ops) = 0;

  // The whole message published for a record (tagged for its channel), and
  // the receipt number its holders report under (0: none).
  uint64_t recordMessage(std::string& out, std::string_view channel, std::string_view details,
                         std::string_view payload, const Error& encodeErr, const ReceiptPtr& receipt);
  // A record from another node for a user held here: read back, written out
  // again and handed to the delivery path (on the link's loop).
  void arrive(std::string_view userId, const Envelope& message);
  // Another node took the user after this node's entry.
  void dropEntry(std::string_view userId, uint64_t entry);
  // A publisher waiting for reports hears none written here (passed), or a
  // holder's report (reported).
  void passedHere(const Envelope& message);
  void reportedHere(const Envelope& message);
  // Keeps a receipt whose holders report to this node.
  void awaitReports(uint64_t receiptId, const ReceiptPtr& receipt);
  // Every second: receipts let go of are forgotten, and the counts since the
  // last tick are logged, the engine's own (its records dropped) among them.
  void tickShared(const std::function<void()>& engineLines);
  // Publishes a holder's report to the node that waits for it.
  virtual void sendReport(std::string_view node, uint64_t receipt, uint32_t delivered) = 0;
  void malformedHere() {
    counts_.add(BrokerCount::Dropped);
    ++malformedSinceLog_;
  }
  void rejectedHere(bool badTag) {
    counts_.add(badTag ? BrokerCount::RejectedTag : BrokerCount::RejectedUnknownNode);
    ++rejectedSinceLog_;
  }
  std::string reportChannel(std::string_view node) const;
  Signing signing(std::string_view channel) const { return {settings_.nodeSecret, channel}; }

  asio::io_context& ctx_;
  const LinkSettings settings_;
  const std::string nodeId_;
  Delivery& delivery_;
  Registry& registry_;
  AsyncMutex& registryLock_;
  Counters& counters_;
  BrokerCounts counts_;

 private:
  std::shared_ptr<Receipt> awaiting(uint64_t receipt);
  void takeInbox();

  std::mutex inboxMu_;
  std::vector<Op> inbox_;
  bool wakePosted_ = false;
  std::atomic<size_t> deliveriesInFlight_{0};
  std::atomic<uint64_t> lastReceipt_{0};
  // On the event loop. Receipts whose holders report to this node;
  // forgotten once their publisher has let them go (swept every tick).
  std::unordered_map<uint64_t, std::weak_ptr<Receipt>> awaiting_;
  uint64_t malformedSinceLog_ = 0, overflowSinceLog_ = 0, rejectedSinceLog_ = 0;
};

// A fresh random node id (16 hex digits).
std::string randomNodeId();

}  // namespace nr::broker

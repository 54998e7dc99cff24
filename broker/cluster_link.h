#pragma once
// The broker on a Redis Cluster's sharded pub/sub (SSUBSCRIBE, SPUBLISH):
// a user's channel lives in the slot its name hashes to, and only the
// primary that owns the slot carries it. Per primary, two connections as
// with one Redis (subscriber and publisher), the subscriptions of the users
// whose channels it owns (a Membership each, sharded), and a heartbeat of
// its own on a channel in one of its slots: a primary whose heartbeat stops
// coming back, or that stops answering, is lost alone, and only the users
// of its slots lose records meanwhile (dropped, counted, logged once a
// second). Other nodes count as alive when heard on any primary.
//
// The slot table comes from CLUSTER SLOTS, asked of a known primary or a
// seed: at start, every 30 s, and soon (after 100 ms) when Redis redirects
// a command, unsubscribes a channel on its own (its slot moved), or a
// primary's link is lost. A new table moves every held user whose slot has
// a new owner to that owner's Membership, which subscribes and announces
// it there. Records published meanwhile for such users are dropped, as in
// an outage with one Redis; none is sent twice.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "broker/link.h"
#include "broker/membership.h"
#include "broker/redis_conn.h"
#include "broker/slots.h"
#include "broker/topology.h"

namespace nr::broker {

class ClusterLink final : public Link {
 public:
  static constexpr auto kRefreshEvery = std::chrono::seconds(30);
  static constexpr auto kRefreshSoon = std::chrono::milliseconds(100);
  // While the table is unknown, or a slot has no primary linked: asked again.
  static constexpr auto kRefreshWhileIncomplete = std::chrono::milliseconds(250);

  ClusterLink(asio::io_context& ctx, LinkSettings settings, Delivery& delivery, Registry& registry,
              AsyncMutex& registryLock, Counters& counters);
  ~ClusterLink() override;

  void start() override;
  void stop() override;
  bool up() const override { return up_.load(std::memory_order_relaxed); }
  size_t subscriptions() const override { return subscriptions_.load(std::memory_order_relaxed); }
  // PUBSUB SHARDNUMSUB on each primary, for the channels it owns.
  void presence(std::vector<std::string> userIds, PresenceAnswer answer) override;
  void addMetrics(std::vector<metrics::Family>& out) const override;

  // Broker.
  void publish(std::string_view userId, std::string_view details, std::string_view payload, const Error& encodeErr,
               const asio::any_io_executor& ex, std::function<void()> done,
               const ReceiptPtr& receipt = nullptr) override;

 private:
  struct Shard;
  using ShardPtr = std::shared_ptr<Shard>;
  using ConnPtr = std::shared_ptr<RedisConn>;
  enum class Dropped : uint8_t { ShardDown, NoPrimary, Moved, kNumber };

  // From any thread.
  void sendReport(std::string_view node, uint64_t receipt, uint32_t delivered) override;
  std::string userChannel(std::string_view userId) const;

  // On the event loop.
  void take(std::vector<Op>& ops) override;
  void publishOp(Op& op);
  void presenceOp(Op& op);
  void drop(Dropped why, Op& op);
  Shard* ownerOf(std::string_view userId) const;
  asio::awaitable<void> refreshLoop();
  asio::awaitable<Error> askTopology(const RedisAddress& at, Topology& out);
  void apply(Topology t);
  void refreshSoon(std::chrono::milliseconds after = kRefreshSoon);
  ShardPtr makeShard(const RedisAddress& address);
  asio::awaitable<void> runShard(ShardPtr s);
  asio::awaitable<Error> connectShard(const ShardPtr& s);
  void shardUp(const ShardPtr& s);
  void failShard(Shard& s, uint64_t gen, std::string_view why);
  // For good (stopped, or no longer a primary): connections closed, callers
  // answered, timers cancelled.
  void endShard(Shard& s, std::string_view why);
  void answerWaiting(Shard& s);
  asio::awaitable<bool> receive(const ShardPtr& s, const ConnPtr& c, uint64_t gen, char* buf, size_t size);
  asio::awaitable<void> readSubscriber(ShardPtr s, ConnPtr c, uint64_t gen);
  asio::awaitable<void> readPublisher(ShardPtr s, ConnPtr c, uint64_t gen);
  void flush(Shard& s);
  void write(const ShardPtr& s, const ConnPtr& c, uint64_t gen);
  void publishHeartbeat(Shard& s);
  void announce(Shard& s, std::string_view userId);
  void greet();
  void tick();
  void updateState();

  // From any thread.
  std::atomic<bool> up_{false};
  std::atomic<size_t> subscriptions_{0};
  std::array<std::atomic<uint64_t>, static_cast<size_t>(Dropped::kNumber)> dropped_{};
  std::atomic<uint64_t> refreshes_{0}, refreshFailures_{0}, resubscribed_{0};
  // What a scrape shows of the primaries, made on the loop.
  mutable std::mutex stateMu_;
  std::vector<std::pair<std::string, bool>> shardState_;
  size_t slotsKnown_ = 0;

  // On the event loop.
  Membership::Heard heard_;
  std::vector<ShardPtr> shards_;                 // the table's primaries
  std::array<Shard*, kSlots> owner_{};           // nullptr: no primary known
  std::unordered_map<std::string, uint64_t, StringHash, std::equal_to<>> homeless_;  // held, slot unowned
  asio::ip::tcp::resolver resolver_;
  asio::steady_timer refreshTimer_, tickTimer_;
  bool stopped_ = false, greeted_ = false, everKnown_ = false;
  Clock::time_point nextRefresh_ = Clock::time_point::max();
  uint64_t noPrimarySinceLog_ = 0;
  std::string lastRefreshFailure_;
  Clock::time_point lastRefreshFailureLog_{};
  std::mt19937_64 random_;
};

}  // namespace nr::broker

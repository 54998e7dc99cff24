#pragma once
// The broker on Redis pub/sub: two connections to one Redis server, run by
// one event loop, no thread of their own. The subscriber connection carries
// the node's subscriptions (see Membership) and brings in records and
// announces; the publisher connection carries PUBLISH commands (records for
// users held elsewhere, announces, the node's heartbeat).
//
// When Redis cannot be reached, local deliveries go on and records for
// users held elsewhere are dropped at once (counted, and logged at most
// once a second), never queued for later. The link is made again for ever,
// with jittered back-off from 100 ms doubling to 5 s; every held user is
// then subscribed and announced again. The link counts as dead when the
// node's own heartbeat (published every second on its node channel) has not
// come back through the subscriber connection for 3 s, or a PUBLISH has
// waited 3 s for its answer.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "broker/broker_counts.h"
#include "broker/link.h"
#include "broker/membership.h"
#include "broker/redis_conn.h"
#include "broker/redis_url.h"
#include "broker/resp.h"
#include "core/broker.h"
#include "core/counters.h"
#include "core/delivery.h"
#include "core/registry.h"

namespace nr::broker {

class RedisLink final : public Link, private Membership::Actions {
 public:
  RedisLink(asio::io_context& ctx, LinkSettings settings, Delivery& delivery, Registry& registry,
            AsyncMutex& registryLock, Counters& counters);
  ~RedisLink() override;

  // Starts linking (on the event loop). stop() ends the link for good, from
  // any thread; records waiting for an answer are answered.
  void start() override;
  void stop() override;

  bool up() const override { return up_.load(std::memory_order_relaxed); }
  size_t subscriptions() const override { return subscriptions_.load(std::memory_order_relaxed); }

  // Broker.
  void publish(std::string_view userId, std::string_view details, std::string_view payload, const Error& encodeErr,
               const asio::any_io_executor& ex, std::function<void()> done,
               const ReceiptPtr& receipt = nullptr) override;

  // PUBSUB NUMSUB, one command for all.
  void presence(std::vector<std::string> userIds, PresenceAnswer answer) override;

 private:
  using Conn = RedisConn;
  using ConnPtr = std::shared_ptr<Conn>;
  // Membership::Actions.
  void announce(std::string_view userId) override;
  void deliver(std::string_view userId, const Envelope& message) override;
  void drop(std::string_view userId, uint64_t entry) override;
  void passed(const Envelope& message) override;
  void report(const Envelope& message) override;
  void sendReport(std::string_view node, uint64_t receipt, uint32_t delivered) override;
  void heartbeat() override;
  void malformed(std::string_view channel) override;
  void resubscribed(size_t users) override;
  void rejected(Rejection why) override;
  void newNode() override;
  bool greeted_ = false;  // a heartbeat went out for a new node this second
  // Publishes this node's heartbeat on the nodes' channel.
  void publishHeartbeat();

  asio::awaitable<void> run();
  asio::awaitable<Error> connect();
  asio::awaitable<Error> openConnection(const ConnPtr& c, const asio::ip::tcp::resolver::results_type& at);
  // Reads what Redis sent into the connection's reply reader; false once the
  // link of generation gen is gone (replaced, or failed here).
  asio::awaitable<bool> receive(const ConnPtr& c, uint64_t gen, char* buf, size_t size);
  asio::awaitable<void> readSubscriber(ConnPtr c, uint64_t gen);
  asio::awaitable<void> readPublisher(ConnPtr c, uint64_t gen);
  void tick();
  void goUp();
  void fail(uint64_t gen, std::string_view why);
  void closeConnections();
  void answerWaiting();
  void take(std::vector<Op>& ops) override;
  void flush();
  void write(const ConnPtr& c, uint64_t gen);
  void dropped();  // a record for elsewhere dropped: counted and logged once a second

  Membership membership_;

  // From any thread.
  std::atomic<bool> up_{false};
  std::atomic<size_t> subscriptions_{0};
  std::atomic<uint64_t> droppedSinceLog_{0};

  // On the event loop.
  asio::ip::tcp::resolver resolver_;
  asio::steady_timer downTimer_, backoffTimer_, tickTimer_, connectTimer_;
  ConnPtr sub_, pub_;
  uint64_t gen_ = 0;
  bool linkUp_ = false, stopped_ = false, everUp_ = false, heartbeatSinceUp_ = false;
  std::deque<Waiting> waiting_;
  Clock::time_point lastHeartbeat_, upSince_;
  // PUBLISH commands Redis refused since the last line, and its latest answer.
  uint64_t refusedSinceLog_ = 0;
  std::string lastRefusal_;
  std::string scratch_;
  std::mt19937_64 random_;
};

}  // namespace nr::broker

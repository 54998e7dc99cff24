/*
 * Carries records between nodes over a Redis Cluster's sharded pub/sub, with one Shard per primary
 * and owner_ mapping each hash slot to its Shard. Calls from other threads become Ops; take() runs
 * them on the event loop, appending commands to a Shard's buffers for flush() to write. Answers on
 * the publishing connection are matched in order with the Shard's waiting queue, and the
 * subscribing connection feeds its Membership, which calls back through Shard. refreshLoop() reads
 * the slot table and apply() moves users to their new owners. Metrics read atomics and a copy kept
 * under stateMu_.
 */
#include "broker/cluster_link.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <map>

#include "base/console.h"
#include "base/strings.h"
#include "broker/texts.h"

namespace nr::broker {

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Limit of one read, not of a reply: the reader puts longer replies together over several reads.
constexpr size_t kReadChunk = 64 * 1024;

// What Redis answers a command whose slot it does not own (or owns no more).
bool redirection(std::string_view error) {
  // Slot and target are parsed only to recognise the answer. The move itself is learned from a
  // fresh slot table, so a single redirect never changes owner_.
  uint16_t slot = 0;
  RedisAddress to;
  return parseRedirect(error, slot, to);
}

}  // namespace

// One primary: its two connections, the subscriptions of the users whose
// channels it owns, and its heartbeat.
struct ClusterLink::Shard final : Membership::Actions, std::enable_shared_from_this<Shard> {
  // The member address is declared before shown and is already filled when shown is built from it;
  // the parameter has been moved from by then.
  Shard(ClusterLink& l, RedisAddress a)
      : link(l),
        address(std::move(a)),
        shown(address.shown()),
        membership(l.settings_.channelPrefix, l.nodeId_, *this, l.settings_.nodeSecret),
        downTimer(l.ctx_),
        backoffTimer(l.ctx_),
        connectTimer(l.ctx_),
        resolver(l.ctx_) {
    membership.setSharded(true);
    membership.setShared(l.settings_.sharedUsers);
    // One heard_ serves the memberships of all primaries, which is why the link's tick() advances
    // it once a round and not once per primary.
    membership.shareHeard(l.heard_);
  }

  ClusterLink& link;
  const RedisAddress address;
  const std::string shown;
  Membership membership;
  // Subscriptions and messages use sub; commands whose answers are counted off use pub. Each
  // connection attempt makes a new pair, so no half-read reply is carried over.
  ConnPtr sub, pub;
  // One entry per command put in pub->out, in the same order, because Redis answers in that order.
  // Whoever appends a command there must push an entry here too, or each later answer is taken for
  // another command's.
  std::deque<Waiting> waiting;
  // Number of the current connection attempt. Readers and write handlers keep the number they
  // began with and stop when it differs, so a late error from an old connection cannot fail the
  // new one.
  uint64_t gen = 0;
  // linkUp holds from shardUp() to failShard(). retired is never cleared: a primary that comes
  // back into the table gets a new Shard.
  bool linkUp = false, retired = false, everUp = false, heartbeatSinceUp = false;
  // The node's own channel or report channel was lost: subscribed again on
  // a new connection once the slot table is known again.
  bool resetDue = false;
  // The heartbeats' channel, in one of its slots; whether it owns the slot
  // of this node's report channel (both as the last table said).
  std::string nodeChannel;
  bool reports = false;
  Clock::time_point lastHeartbeat, upSince;
  asio::steady_timer downTimer, backoffTimer, connectTimer;
  tcp::resolver resolver;
  uint64_t droppedSinceLog = 0, movedSinceLog = 0, refusedSinceLog = 0;
  std::string lastRefusal;

  // Pending reads and writes end with an error. Their handlers hold the RedisConn by shared_ptr,
  // so its buffers outlive the close.
  void closeConnections() {
    boost::system::error_code ignored;
    if (sub) sub->socket.close(ignored);
    if (pub) pub->socket.close(ignored);
  }

  // Membership::Actions.
  void announce(std::string_view userId) override { link.announce(*this, userId); }
  void deliver(std::string_view userId, const Envelope& m) override { link.arrive(userId, m); }
  void drop(std::string_view userId, uint64_t entry) override { link.dropEntry(userId, entry); }
  void passed(const Envelope& m) override { link.passedHere(m); }
  void report(const Envelope& m) override { link.reportedHere(m); }
  // tick() fails the link when this time is more than kDeadAfter ago, and the flag lets runShard()
  // begin its backoff anew after the next loss.
  void heartbeat() override {
    lastHeartbeat = Clock::now();
    heartbeatSinceUp = true;
  }
  void malformed(std::string_view) override { link.malformedHere(); }
  // The time is measured from the link coming up, so it covers the whole resubscription; with no
  // users there is nothing to log.
  void resubscribed(size_t users) override {
    if (users == 0) return;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - upSince).count();
    logLine(text::resubscribedOn(users, shown, took));
  }
  void rejected(Rejection why) override { link.rejectedHere(why == Rejection::BadTag); }
  void newNode() override { link.greet(); }
  void unplaced(std::string_view) override { link.refreshSoon(); }
  // Only marks the need. apply() replaces the connection after the next table is read, even if the
  // channel's name has stayed the same.
  void ownChannelLost() override {
    resetDue = true;
    link.refreshSoon();
  }
};

ClusterLink::ClusterLink(asio::io_context& ctx, LinkSettings settings, Delivery& delivery, Registry& registry,
                         AsyncMutex& registryLock, Counters& counters)
    : Link(ctx, std::move(settings), delivery, registry, registryLock, counters),
      resolver_(ctx),
      refreshTimer_(ctx),
      tickTimer_(ctx),
      random_(std::random_device{}()) {}

ClusterLink::~ClusterLink() = default;

// The work is posted so that all state is touched on the loop. The first refresh is due at once,
// and no Shard exists until its table is applied. Handlers hold a bare this, so the link must
// outlive them.
void ClusterLink::start() {
  asio::post(ctx_, [this] {
    nextRefresh_ = Clock::now();
    asio::co_spawn(ctx_, refreshLoop(), asio::detached);
    tick();
  });
}

// stopped_ is set before the shards are ended, so that failShard() logs no loss, refreshSoon()
// does nothing and the loops woken by the cancelled timers leave. The Shards stay in shards_ and
// owner_, so an operation taken later finds its primary unlinked and a record is dropped with its
// caller answered. A second call does nothing.
void ClusterLink::stop() {
  asio::post(ctx_, [this] {
    if (stopped_) return;
    stopped_ = true;
    for (const ShardPtr& s : shards_) endShard(*s, "stopping");
    resolver_.cancel();
    refreshTimer_.cancel();
    tickTimer_.cancel();
    updateState();
  });
}

// With the prefix "nr:" the user "u42" has the channel "nr:u:u42"; the 2 in the reserve is for
// "u:". The slot is computed from this full name, so it must be built the same way for publishing,
// subscribing and presence.
std::string ClusterLink::userChannel(std::string_view userId) const {
  std::string c;
  c.reserve(settings_.channelPrefix.size() + 2 + userId.size());
  c.append(settings_.channelPrefix).append("u:").append(userId);
  return c;
}

// ------------------------------------------------------ from any thread

void ClusterLink::publish(std::string_view userId, std::string_view details, std::string_view payload,
                          const Error& encodeErr, const asio::any_io_executor& ex, std::function<void()> done,
                          const ReceiptPtr& receipt) {
  // Reused from call to call on each thread, so a usual record needs no new buffer for the
  // message.
  thread_local std::string message;
  message.clear();
  const std::string channel = userChannel(userId);
  // A nonzero id makes publishOp() register the receipt for the reports of other nodes.
  const uint64_t receiptId = recordMessage(message, channel, details, payload, encodeErr, receipt);
  // The slot is computed here, on the caller's thread, which spares the loop the hashing.
  Op op{.kind = Op::Publish, .slot = keySlot(channel), .ex = ex, .done = std::move(done), .receipt = receipt,
        .receiptId = receiptId};
  // readPublisher() needs the user only to tell a receipt whether this node is subscribed too;
  // without a receipt the copy is saved.
  if (receipt) op.userId = std::string(userId);
  appendCommand(op.command, {"SPUBLISH", channel, message});
  if (message.capacity() > 64 * 1024) std::string().swap(message);  // large records keep no buffer
  enqueue(std::move(op));
}

// The report carries no callback and is not tried again: if its slot has no linked primary, take()
// discards it. It is signed for the channel it goes to.
void ClusterLink::sendReport(std::string_view node, uint64_t receipt, uint32_t delivered) {
  std::string message;
  const std::string channel = reportChannel(node);
  appendReport(message, nodeId_, receipt, delivered, signing(channel));
  Op op{.kind = Op::Send, .slot = keySlot(channel)};
  appendCommand(op.command, {"SPUBLISH", channel, message});
  enqueue(std::move(op));
}

// The answer is run on the event loop, directly from presenceOp() or from the reply that completes
// it, so it must not block.
void ClusterLink::presence(std::vector<std::string> userIds, PresenceAnswer answer) {
  enqueue(Op{.kind = Op::Query, .userIds = std::move(userIds), .answer = std::move(answer)});
}

// ------------------------------------------------------ on the event loop

ClusterLink::Shard* ClusterLink::ownerOf(std::string_view userId) const {
  // Null while no primary is known for the slot. The pointer is borrowed from shards_, and apply()
  // rewrites owner_ before it lets go of a Shard.
  return owner_[keySlot(userChannel(userId))];
}

// Runs the whole batch in order and flushes only afterwards, so that the commands for one primary
// leave together in as few writes as possible.
void ClusterLink::take(std::vector<Op>& ops) {
  // Only the primaries these operations touched have anything to send.
  std::array<Shard*, 8> touched{};
  size_t nTouched = 0;
  bool many = false;
  // Remembers up to eight distinct primaries. A ninth sets many, and from then on tracking stops
  // and every linked primary is flushed, which writes nothing where nothing is queued. Null is
  // accepted, for slots without an owner.
  auto touch = [&](Shard* s) {
    if (!s || many) return;
    for (size_t i = 0; i < nTouched; ++i)
      if (touched[i] == s) return;
    if (nTouched == touched.size()) many = true;
    else touched[nTouched++] = s;
  };
  for (Op& op : ops) {
    switch (op.kind) {
      case Op::Held:
        // The comma keeps both calls in one statement, so the else still belongs to this if. A
        // user without an owner waits in homeless_ until apply() finds one.
        if (Shard* s = ownerOf(op.userId)) s->membership.held(op.userId, op.entry), touch(s);
        else homeless_[op.userId] = op.entry;
        break;
      case Op::Released:
        if (Shard* s = ownerOf(op.userId)) s->membership.released(op.userId), touch(s);
        // Done whether or not an owner exists: an entry left here would be subscribed by a later
        // apply() although the user has gone.
        homeless_.erase(op.userId);
        break;
      case Op::Publish:
        touch(owner_[op.slot]);
        publishOp(op);
        break;
      case Op::Send:
        if (Shard* s = owner_[op.slot]; s && s->linkUp) {
          s->pub->out.append(op.command);
          // Keeps the place of the answer, which is taken off the queue and counted for no record.
          s->waiting.push_back(Waiting{{}, {}, Clock::now()});
          touch(s);
        }
        break;
      case Op::Query:
        // The query may append to any linked primary, so all are flushed.
        many = true;
        presenceOp(op);
        break;
    }
  }
  if (many) {
    for (const ShardPtr& s : shards_) flush(*s);
  } else {
    for (size_t i = 0; i < nTouched; ++i) flush(*touched[i]);
  }
}

void ClusterLink::publishOp(Op& op) {
  // A record either joins the primary's queue, to be answered by readPublisher() or
  // answerWaiting(), or is dropped at once; in each case its callback is posted once.
  Shard* s = owner_[op.slot];
  if (!s) return drop(Dropped::NoPrimary, op);
  if (!s->linkUp) {
    ++s->droppedSinceLog;
    return drop(Dropped::ShardDown, op);
  }
  s->pub->out.append(op.command);
  // Registered before the command is written, so that even the quickest report from a subscriber
  // finds its receipt.
  if (op.receiptId) awaitReports(op.receiptId, op.receipt);
  s->waiting.push_back(
      Waiting{std::move(op.ex), std::move(op.done), Clock::now(), true, std::move(op.receipt), std::move(op.userId)});
}

// The caller is answered although nothing was sent: the receipt hears of zero nodes, and done is
// posted to the caller's executor instead of running inside the loop's batch.
void ClusterLink::drop(Dropped why, Op& op) {
  counters_.add(Count::BrokerUnavailable);
  auto& n = dropped_[static_cast<size_t>(why)];
  // A plain load and store suffice, since only the event loop writes these counts; the atomic is
  // for the scrape's thread.
  n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (why == Dropped::NoPrimary) ++noPrimarySinceLog_;
  if (op.receipt) op.receipt->handedOn(0, false);
  if (op.done) asio::post(op.ex, std::move(op.done));
}

void ClusterLink::presenceOp(Op& op) {
  // An empty answer means that no primary is linked, unlike a list of zeros, which has one count
  // per id.
  if (!up()) return op.answer({});
  // One command per primary, for the channels it owns; ids of a primary
  // that is not linked count none.
  struct Gather {
    std::vector<uint32_t> counts;
    size_t left = 0;
    PresenceAnswer answer;
  };
  // Shared by the queries of all primaries. With five ids, three on one primary and two on
  // another, left starts at 2 and the second reply gives the answer.
  auto g = std::make_shared<Gather>();
  g->counts.assign(op.userIds.size(), 0);
  g->answer = std::move(op.answer);
  auto ids = std::make_shared<std::vector<std::string>>(std::move(op.userIds));
  // Holds positions in ids, so that each primary's counts can be put back in the order asked.
  std::map<Shard*, std::vector<size_t>> by;
  for (size_t i = 0; i < ids->size(); ++i)
    if (Shard* s = ownerOf((*ids)[i]); s && s->linkUp) by[s].push_back(i);
  g->left = by.size();
  if (g->left == 0) return g->answer(std::move(g->counts));
  for (auto& entry : by) {
    Shard* s = entry.first;
    std::vector<size_t>& at = entry.second;
    std::vector<std::string> channels;
    channels.reserve(at.size());
    for (size_t i : at) channels.push_back(userChannel((*ids)[i]));
    std::vector<std::string_view> cmd{"PUBSUB", "SHARDNUMSUB"};
    cmd.insert(cmd.end(), channels.begin(), channels.end());
    appendCommand(s->pub->out, cmd);
    // The callback keeps s as a bare pointer because it is stored in that Shard's own queue:
    // whoever runs it has the Shard alive, and a shared_ptr would make a cycle.
    s->waiting.push_back(Waiting{
        .ex = {}, .done = {}, .sent = Clock::now(), .query = [g, ids, s, at = std::move(at)](const redisReply* r) {
          // The answer is a flat list of channel, count, channel, count: for two ids four
          // elements, with counts at 1 and 3. A lost link passes null; then, as with an answer of
          // another shape, these ids keep their zeros.
          if (r && r->type == REDIS_REPLY_ARRAY && r->elements == 2 * at.size()) {
            for (size_t k = 0; k < at.size(); ++k) {
              const redisReply& n = *r->element[2 * k + 1];
              long long v = n.type == REDIS_REPLY_INTEGER ? n.integer : 0;
              // This node's own subscription is not another node.
              if (v > 0 && s->membership.subscribed((*ids)[at[k]])) --v;
              g->counts[at[k]] = static_cast<uint32_t>(std::clamp<long long>(v, 0, UINT32_MAX));
            }
          }
          // Counted down for failed replies too, or the caller would wait for ever.
          if (--g->left == 0) g->answer(std::move(g->counts));
        }});
  }
}

// ------------------------------------------------------ the slot table

void ClusterLink::refreshSoon(std::chrono::milliseconds after) {
  // A refresh can only be brought forward. If one is due in 20 s, a call for 100 ms moves it and a
  // call for 200 ms right after changes nothing. The cancel wakes refreshLoop() to read the new
  // time; if the loop is busy asking, it finds the time at its next wait.
  if (stopped_) return;
  const auto at = Clock::now() + after;
  if (at >= nextRefresh_) return;
  nextRefresh_ = at;
  refreshTimer_.cancel();
}

asio::awaitable<void> ClusterLink::refreshLoop() {
  while (!stopped_) {
    refreshTimer_.expires_at(nextRefresh_);
    boost::system::error_code ignored;
    co_await refreshTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (stopped_) break;
    if (Clock::now() < nextRefresh_) continue;  // moved earlier, or later: wait again
    // Set before the asking begins, so that a refreshSoon() made while the table is being read can
    // still bring the next round forward.
    nextRefresh_ = Clock::now() + kRefreshEvery;
    // The primaries known first (linked ones before the rest), then the seeds.
    std::vector<RedisAddress> ask;
    for (const ShardPtr& s : shards_)
      if (s->linkUp) ask.push_back(s->address);
    for (const ShardPtr& s : shards_)
      if (!s->linkUp) ask.push_back(s->address);
    // Seeds are given the user and password of the main address.
    for (RedisAddress seed : settings_.seeds) {
      seed.user = settings_.address.user;
      seed.password = settings_.address.password;
      ask.push_back(std::move(seed));
    }
    Topology t;
    Error last;
    bool known = false;
    for (const RedisAddress& a : ask) {
      if (stopped_) co_return;
      last = co_await askTopology(a, t);
      // A node that answers but knows of no served slot is passed over, since applying its table
      // would leave every user without an owner.
      if (!last && t.slotsKnown() > 0) {
        known = true;
        break;
      }
      if (!last) last = Error(a.shown() + ": no slot is served yet");
    }
    if (stopped_) break;
    refreshes_.fetch_add(1, std::memory_order_relaxed);
    // A failed round leaves the shards and owner_ as they were, so delivery goes on with the last
    // known table.
    if (known) {
      lastRefreshFailure_.clear();
      apply(std::move(t));
    } else {
      refreshFailures_.fetch_add(1, std::memory_order_relaxed);
      // The same failure is logged again only after 30 s, a different one at once.
      if (last.text() != lastRefreshFailure_ || Clock::now() - lastRefreshFailureLog_ >= 30s) {
        lastRefreshFailure_ = last.text();
        lastRefreshFailureLog_ = Clock::now();
        logLine(text::noSlotTable(last.text()));
      }
    }
    // Until every slot has a linked primary, asked again soon.
    bool whole = known;
    // A primary just added is not linked yet, so the first table is followed by a quick second
    // round.
    for (Shard* o : owner_)
      if (!o || !o->linkUp) whole = false;
    if (!whole) nextRefresh_ = std::min(nextRefresh_, Clock::now() + kRefreshWhileIncomplete);
  }
}

// Uses a connection of its own for one command, apart from the Shards, so it works before any
// exists and while theirs are failing. One deadline covers resolving, connecting and reading.
asio::awaitable<Error> ClusterLink::askTopology(const RedisAddress& a, Topology& out) {
  auto c = std::make_shared<RedisConn>(ctx_);
  asio::steady_timer deadline(ctx_);
  // Shared with the handler, which can still be queued when the cancel comes and so may run after
  // this coroutine has ended.
  auto timedOut = std::make_shared<bool>(false);
  deadline.expires_after(kConnectTimeout);
  deadline.async_wait([c, timedOut, this](const boost::system::error_code& ec) {
    if (ec) return;
    *timedOut = true;
    // Before the socket is open only the resolver can be waiting, and afterwards only the socket,
    // so both are stopped.
    resolver_.cancel();
    boost::system::error_code ignored;
    c->socket.close(ignored);
  });
  boost::system::error_code ec;
  auto at = co_await resolver_.async_resolve(a.host, std::to_string(a.port),
                                             asio::redirect_error(asio::use_awaitable, ec));
  Error e;
  if (ec) e = Error("resolve: " + ec.message());
  if (!e) e = co_await openRedis(*c, at, a);
  if (!e) {
    std::string cmd;
    appendCommand(cmd, {"CLUSTER", "SLOTS"});
    co_await asio::async_write(c->socket, asio::buffer(cmd), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) e = Error("write: " + ec.message());
  }
  Reply r;
  std::unique_ptr<char[]> buf(new char[kReadChunk]);
  // Ends with either an error or one whole reply, so r is set wherever e is empty below.
  while (!e && !r) {
    const size_t n = co_await c->socket.async_read_some(asio::buffer(buf.get(), kReadChunk),
                                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) e = Error(readFailure(ec));
    else if (!c->reader.feed(buf.get(), n)) e = Error(c->reader.error());
    else if (!(r = c->reader.next()) && c->reader.failed()) e = Error(c->reader.error());
  }
  deadline.cancel();
  boost::system::error_code ignored;
  c->socket.close(ignored);
  // Replaces the error that closing the socket caused, which would hide the real reason.
  if (*timedOut) e = Error("no answer within " + std::to_string(kConnectTimeout.count()) + " s");
  if (!e && r->type == REDIS_REPLY_ERROR) e = Error(std::string(replyText(*r)));
  else if (!e && !parseClusterSlots(*r, a, out)) e = Error("CLUSTER SLOTS: an answer that is not a slot table");
  co_return e.text().empty() ? Error() : Error(a.shown() + ": " + e.text());
}

ClusterLink::ShardPtr ClusterLink::makeShard(const RedisAddress& address) {
  RedisAddress a = address;
  a.user = settings_.address.user;
  a.password = settings_.address.password;
  auto s = std::make_shared<Shard>(*this, std::move(a));
  // The coroutine holds the Shard too, so one that apply() drops lives on until runShard() has
  // returned.
  asio::co_spawn(ctx_, runShard(s), asio::detached);
  return s;
}

void ClusterLink::apply(Topology t) {
  // The order matters: owner_ must be rewritten before users are moved by it, and users must have
  // left a primary before it is ended.
  std::vector<ShardPtr> old = std::move(shards_);
  shards_.clear();
  for (const RedisAddress& a : t.primaries) {
    // A primary already known keeps its Shard, and with it its connections and subscriptions.
    auto it = std::find_if(old.begin(), old.end(), [&](const ShardPtr& s) { return sameEndpoint(s->address, a); });
    shards_.push_back(it != old.end() ? *it : makeShard(a));
  }
  const size_t slotsBefore = slotsKnown_;
  const size_t primariesBefore = old.size();
  // The table's owner is an index into its primaries. shards_ was just filled in the same order,
  // so the index fits both.
  for (size_t slot = 0; slot < kSlots; ++slot)
    owner_[slot] = t.owner[slot] == Topology::kNobody ? nullptr : shards_[static_cast<size_t>(t.owner[slot])].get();
  const size_t known = t.slotsKnown();
  if (!everKnown_ || known != slotsBefore || shards_.size() != primariesBefore) logLine(text::slotTable(shards_.size(), known));
  everKnown_ = true;

  // Every held user goes to the primary that owns its channel's slot now.
  auto place = [this](std::string_view userId, uint64_t entry) {
    if (Shard* o = ownerOf(userId)) {
      o->membership.held(userId, entry);
      resubscribed_.fetch_add(1, std::memory_order_relaxed);
    } else {
      homeless_[std::string(userId)] = entry;
    }
  };
  // (Users of a slot no primary owns now wait, unplaced, until one does.)
  for (const ShardPtr& s : old)
    s->membership.moveOut([this, self = s.get()](std::string_view userId) { return ownerOf(userId) != self; },
                          place);
  // Also reaches users who were waiting from before this table. Those just put here have no owner,
  // so they stay.
  for (auto it = homeless_.begin(); it != homeless_.end();) {
    if (Shard* o = ownerOf(it->first)) {
      o->membership.held(it->first, it->second);
      it = homeless_.erase(it);
    } else {
      ++it;
    }
  }
  // Primaries that own no slot now: their users have gone above.
  for (const ShardPtr& s : old) {
    if (std::find(shards_.begin(), shards_.end(), s) != shards_.end()) continue;
    // Set before endShard(), so that the loss is not logged as a failure and runShard() ends
    // instead of connecting again.
    s->retired = true;
    if (s->linkUp) logLine(text::retired(s->shown));
    endShard(*s, "no longer owns a slot");
  }
  // Each primary's heartbeat channel in its lowest slot; the report channel
  // with the primary that owns its slot.
  const uint16_t reportSlot = keySlot(reportChannel(nodeId_));
  for (const ShardPtr& s : shards_) {
    // Nodes with the same table pick the same slot, and so meet on the same channel. If a primary
    // owns 5461 to 10922, this gives 5461.
    size_t lowest = kSlots;
    for (size_t slot = 0; slot < kSlots && lowest == kSlots; ++slot)
      if (owner_[slot] == s.get()) lowest = slot;
    // Redis hashes only the text between the braces, so the tag puts the channel in the chosen
    // slot whatever the prefix is.
    std::string channel =
        lowest == kSlots ? std::string() : "{" + tagForSlot(static_cast<uint16_t>(lowest)) + "}" + settings_.channelPrefix + "nodes";
    const bool reports = settings_.reports && owner_[reportSlot] == s.get();
    // The membership gets both values only in shardUp(), so a linked primary must be connected
    // again to use new ones; one not linked finds them when it connects.
    const bool changed = channel != s->nodeChannel || reports != s->reports;
    s->nodeChannel = std::move(channel);
    s->reports = reports;
    if (s->linkUp && (changed || s->resetDue)) {
      // Its own channels are subscribed on a new connection.
      failShard(*s, s->gen, "its slots changed");
      continue;
    }
    s->membership.retry();
    // Sends the subscription changes that moving the users left in this membership.
    flush(*s);
  }
  updateState();
}

// ------------------------------------------------------ one primary

asio::awaitable<void> ClusterLink::runShard(ShardPtr s) {
  // Connects, sleeps while the link is up, then waits and tries again, until the link stops or the
  // primary is retired. Both flags are checked after each wait, as either may have changed
  // meanwhile.
  auto backoff = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstBackoff);
  auto lastFailureLog = Clock::time_point{};
  std::string lastWhy;
  while (!stopped_ && !s->retired) {
    Error e = co_await connectShard(s);
    if (stopped_ || s->retired) break;
    if (!e) {
      shardUp(s);
      lastWhy.clear();
      // The timer never expires and serves as a signal: failShard() and endShard() cancel it to
      // wake this loop.
      s->downTimer.expires_at(Clock::time_point::max());
      boost::system::error_code ignored;
      co_await s->downTimer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      if (stopped_ || s->retired) break;
      // Connecting alone is not enough: a primary that accepts connections and loses them before a
      // heartbeat is back keeps its growing backoff.
      if (s->heartbeatSinceUp) backoff = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstBackoff);
    } else if (e.text() != lastWhy || Clock::now() - lastFailureLog >= 30s) {
      lastWhy = e.text();
      lastFailureLog = Clock::now();
      logLine(text::cannotReach(s->shown, e.text()));
    }
    // Waits between half and all of the backoff, say 500 to 1000 ms for 1000, so that nodes which
    // lost the same primary do not all return at once. The range then doubles, up to kMaxBackoff.
    std::uniform_int_distribution<int64_t> jitter(backoff.count() / 2, backoff.count());
    s->backoffTimer.expires_after(std::chrono::milliseconds(jitter(random_)));
    boost::system::error_code ignored;
    co_await s->backoffTimer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    backoff = std::min(backoff * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kMaxBackoff));
  }
}

asio::awaitable<Error> ClusterLink::connectShard(const ShardPtr& s) {
  // Raised first, so whatever is left of the previous pair of connections sees that it is out of
  // date.
  const uint64_t gen = ++s->gen;
  s->sub = std::make_shared<RedisConn>(ctx_);
  s->pub = std::make_shared<RedisConn>(ctx_);
  auto timedOut = std::make_shared<bool>(false);
  s->connectTimer.expires_after(kConnectTimeout);
  s->connectTimer.async_wait([s, timedOut, gen](const boost::system::error_code& ec) {
    // Cancelling cannot take back a handler already queued, so it checks that it still concerns
    // this attempt and that the link is not up.
    if (ec || gen != s->gen || s->linkUp) return;
    *timedOut = true;
    s->resolver.cancel();
    s->closeConnections();
  });
  boost::system::error_code ec;
  auto at = co_await s->resolver.async_resolve(s->address.host, std::to_string(s->address.port),
                                               asio::redirect_error(asio::use_awaitable, ec));
  Error e;
  if (ec) e = Error("resolve: " + ec.message());
  if (!e) e = co_await openRedis(*s->sub, at, s->address);
  if (!e) e = co_await openRedis(*s->pub, at, s->address);
  s->connectTimer.cancel();
  if (*timedOut) e = Error("no answer within " + std::to_string(kConnectTimeout.count()) + " s");
  // A primary with no slot yet (the table not read) waits for one.
  if (!e && s->nodeChannel.empty()) e = Error("no slot known for it yet");
  // A failed attempt may have one of the two connections open. After a stop or retirement
  // runShard() leaves without using them, so they are closed here.
  if (e || stopped_ || s->retired) s->closeConnections();
  co_return e;
}

void ClusterLink::shardUp(const ShardPtr& s) {
  s->linkUp = true;
  s->resetDue = false;
  // The heartbeat clock starts now, which gives a new link the full kDeadAfter for its first one
  // to come back.
  s->upSince = s->lastHeartbeat = Clock::now();
  s->heartbeatSinceUp = false;
  // The first link of a Shard is no reconnection.
  if (s->everUp) counts_.add(BrokerCount::Reconnects);
  s->everUp = true;
  logLine(text::connected(s->shown, nodeId_));
  s->membership.setNodeChannel(s->nodeChannel);
  s->membership.setReports(s->reports);
  s->membership.linkUp();
  publishHeartbeat(*s);
  // Each reader gets its own connection and generation, so it never reads from the pair that
  // replaces them.
  asio::co_spawn(ctx_, readSubscriber(s, s->sub, s->gen), asio::detached);
  asio::co_spawn(ctx_, readPublisher(s, s->pub, s->gen), asio::detached);
  flush(*s);
  updateState();
}

void ClusterLink::failShard(Shard& s, uint64_t gen, std::string_view why) {
  // A reader, a writer and tick() may all notice the same loss; the first one acts and the rest
  // return here. No Shard is added or removed on the way, so callers may be looping over shards_.
  if (gen != s.gen || !s.linkUp) return;
  s.linkUp = false;
  s.membership.linkDown();
  s.closeConnections();
  answerWaiting(s);
  if (!stopped_ && !s.retired) logLine(text::lost(s.shown, why));
  // Wakes runShard(), which connects again after its backoff.
  s.downTimer.cancel();
  // A replica may be taking over, or the slots moving: the table is read
  // again until every slot has a linked primary.
  refreshSoon();
  updateState();
}

void ClusterLink::endShard(Shard& s, std::string_view why) {
  failShard(s, s.gen, why);
  // failShard() returns early for a primary that was still connecting, so its sockets are closed
  // here as well.
  s.closeConnections();
  answerWaiting(s);
  // Its loop (runShard) ends at its next step.
  s.resolver.cancel();
  s.downTimer.cancel();
  s.backoffTimer.cancel();
  s.connectTimer.cancel();
}

void ClusterLink::answerWaiting(Shard& s) {
  // Records sent but not answered may or may not have been published: they
  // count as dropped, and their callers are answered now.
  for (Waiting& w : s.waiting) {
    // Null tells a presence query that its answer will not come, so it counts this primary as
    // done.
    if (w.query) w.query(nullptr);
    if (!w.record) continue;
    counters_.add(Count::BrokerUnavailable);
    auto& n = dropped_[static_cast<size_t>(Dropped::ShardDown)];
    n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    ++s.droppedSinceLog;
    if (w.receipt) w.receipt->handedOn(0, false);
    if (w.done) asio::post(w.ex, std::move(w.done));
  }
  s.waiting.clear();
}

void ClusterLink::flush(Shard& s) {
  if (!s.linkUp) return;
  // Subscription commands collect in the membership and are moved to the connection only here, so
  // a change not followed by a flush stays unsent.
  s.membership.takeCommands(s.sub->out);
  const ShardPtr self = s.shared_from_this();
  write(self, s.sub, s.gen);
  write(self, s.pub, s.gen);
  // Counted afresh over the linked primaries, since a user may have moved between them.
  // readSubscriber() flushes after each read, which keeps the gauge current.
  size_t n = 0;
  for (const ShardPtr& p : shards_)
    if (p->linkUp) n += p->membership.subscriptions();
  subscriptions_.store(n, std::memory_order_relaxed);
}

void ClusterLink::write(const ShardPtr& s, const ConnPtr& c, uint64_t gen) {
  // Only one write may be under way on a socket, or the bytes of two could mix. Commands added
  // meanwhile gather in out and leave when the handler calls this again.
  if (c->busy || c->out.empty()) return;
  c->busy = true;
  // The bytes being sent must not move, so they get a buffer of their own; the emptied one takes
  // new commands and keeps its capacity.
  c->writing.swap(c->out);
  asio::async_write(c->socket, asio::buffer(c->writing),
                    [this, s, c, gen](const boost::system::error_code& ec, size_t) {
                      c->busy = false;
                      c->writing.clear();
                      if (ec) {
                        failShard(*s, gen, "write: " + ec.message());
                        return;
                      }
                      if (gen == s->gen && s->linkUp) write(s, c, gen);
                    });
}

asio::awaitable<bool> ClusterLink::receive(const ShardPtr& s, const ConnPtr& c, uint64_t gen, char* buf,
                                           size_t size) {
  boost::system::error_code ec;
  const size_t n =
      co_await c->socket.async_read_some(asio::buffer(buf, size), asio::redirect_error(asio::use_awaitable, ec));
  // The link may have been lost or replaced during the wait. The reader then ends quietly, as the
  // error of a closed socket is no new failure.
  if (gen != s->gen || !s->linkUp) co_return false;
  if (ec) {
    failShard(*s, gen, readFailure(ec));
    co_return false;
  }
  if (!c->reader.feed(buf, n)) {
    failShard(*s, gen, c->reader.error());
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> ClusterLink::readSubscriber(ShardPtr s, ConnPtr c, uint64_t gen) {
  std::unique_ptr<char[]> buf(new char[kReadChunk]);
  while (co_await receive(s, c, gen, buf.get(), kReadChunk)) {
    while (Reply r = c->reader.next()) {
      if (r->type == REDIS_REPLY_ERROR) {
        // A redirection: the slot moved; anything else ends the connection.
        if (!s->membership.onError(replyText(*r))) {
          failShard(*s, gen, std::string(replyText(*r)));
          co_return;
        }
        refreshSoon();
      } else if (!s->membership.onReply(*r)) {
        failShard(*s, gen, "unexpected reply on the subscriber connection");
        co_return;
      }
      if (gen != s->gen || !s->linkUp) co_return;
    }
    if (c->reader.failed()) {
      failShard(*s, gen, c->reader.error());
      co_return;
    }
    // Once per read, after all its replies, so that what they queued on either connection is sent
    // together.
    flush(*s);
  }
}

asio::awaitable<void> ClusterLink::readPublisher(ShardPtr s, ConnPtr c, uint64_t gen) {
  char buf[16 * 1024];
  while (co_await receive(s, c, gen, buf, sizeof buf)) {
    while (Reply r = c->reader.next()) {
      // An answer nobody waits for means the queue and the connection are out of step, and no
      // later answer could be matched.
      if (s->waiting.empty()) {
        failShard(*s, gen, "unexpected reply on the publisher connection");
        co_return;
      }
      Waiting w = std::move(s->waiting.front());
      s->waiting.pop_front();
      if (w.query) {
        w.query(r.get());
        continue;
      }
      const bool moved = r->type == REDIS_REPLY_ERROR && redirection(replyText(*r));
      // Any redirected command shows that the table is old, heartbeats and announces included, so
      // this comes before the check for a record.
      if (moved) refreshSoon();
      if (!w.record) continue;
      // The number is how many subscribers received the message; zero means no node holds the
      // user. With 2 and this node subscribed, the receipt hears 2 and true, and so can tell its
      // own share.
      if (r->type == REDIS_REPLY_INTEGER) {
        if (w.done) counters_.add(r->integer > 0 ? Count::Published : Count::NotConnectedAnywhere);
        if (w.receipt)
          w.receipt->handedOn(static_cast<uint32_t>(std::clamp<long long>(r->integer, 0, UINT32_MAX)),
                              s->membership.subscribed(w.userId));
      } else {
        if (w.receipt) w.receipt->handedOn(0, false);
        counters_.add(Count::BrokerUnavailable);
        if (moved) {
          // Sent before the table said the slot had moved: dropped.
          auto& n = dropped_[static_cast<size_t>(Dropped::Moved)];
          n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
          ++s->movedSinceLog;
        } else {
          ++s->refusedSinceLog;
          // Control characters from the broker's text are escaped because tick() writes it to the
          // log.
          s->lastRefusal =
              r->type == REDIS_REPLY_ERROR ? escapeControl(replyText(*r)) : "an answer that is not a count";
        }
      }
      if (w.done) asio::post(w.ex, std::move(w.done));
    }
    if (c->reader.failed()) {
      failShard(*s, gen, c->reader.error());
      co_return;
    }
  }
}

void ClusterLink::publishHeartbeat(Shard& s) {
  // Needs a linked Shard with a node channel, and only queues: the caller flushes. The waiting
  // entry also lets tick() notice a publishing connection that has gone silent.
  std::string hb;
  appendHeartbeat(hb, nodeId_, signing(s.nodeChannel));
  appendCommand(s.pub->out, {"SPUBLISH", s.nodeChannel, hb});
  s.waiting.push_back(Waiting{{}, {}, Clock::now()});
}

void ClusterLink::announce(Shard& s, std::string_view userId) {
  // Goes out on the user's own channel, where the other nodes holding that user listen. Only
  // queued here; the next flush sends it.
  std::string a;
  const std::string channel = userChannel(userId);
  appendAnnounce(a, nodeId_, signing(channel));
  appendCommand(s.pub->out, {"SPUBLISH", channel, a});
  s.waiting.push_back(Waiting{{}, {}, Clock::now()});
}

void ClusterLink::greet() {
  // At most one extra heartbeat a second, however many nodes appear; on
  // every primary, since announces go out on all of them.
  if (greeted_) return;
  // Cleared by tick(). The extra heartbeat lets a new node hear this one before its announces,
  // which are ignored from nodes not heard alive.
  greeted_ = true;
  for (const ShardPtr& s : shards_)
    if (s->linkUp) {
      publishHeartbeat(*s);
      flush(*s);
    }
}

void ClusterLink::tick() {
  if (stopped_) return;
  const auto now = Clock::now();
  for (const ShardPtr& s : shards_) {
    if (!s->linkUp) continue;
    if (now - s->lastHeartbeat > kDeadAfter) {
      // The heartbeat check covers the whole path out and back; the next one covers publishing
      // alone. Entries join the queue in order of time, so its front is the oldest and checking
      // that one is enough.
      failShard(*s, s->gen, "no heartbeat back for " + std::to_string(kDeadAfter.count()) + " s");
    } else if (!s->waiting.empty() && now - s->waiting.front().sent > kDeadAfter) {
      failShard(*s, s->gen, "no answer to SPUBLISH for " + std::to_string(kDeadAfter.count()) + " s");
    } else {
      publishHeartbeat(*s);
      flush(*s);
    }
  }
  heard_.tick();
  greeted_ = false;
  // Drops are summed up here instead of logged one by one, and set to zero once logged, so each
  // line tells only of what came since the last.
  tickShared([this] {
    for (const ShardPtr& s : shards_) {
      if (s->droppedSinceLog) logLine(text::droppedUnreachable(s->droppedSinceLog, s->shown));
      if (s->movedSinceLog) logLine(text::droppedMoved(s->movedSinceLog, s->shown));
      if (s->refusedSinceLog) logLine(text::droppedRefused(s->refusedSinceLog, s->shown, s->lastRefusal));
      s->droppedSinceLog = s->movedSinceLog = s->refusedSinceLog = 0;
    }
    if (noPrimarySinceLog_) logLine(text::droppedNoPrimary(noPrimarySinceLog_));
    noPrimarySinceLog_ = 0;
  });
  tickTimer_.expires_after(kHeartbeat);
  // stop() cancels the timer, which arrives here as an error and ends the chain.
  tickTimer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) tick();
  });
}

// Called after each change of a link or of the table, to publish what a scrape on another thread
// may read. One linked primary is enough for up: with one of three linked the link counts as up,
// and the gauge per shard shows the other two.
void ClusterLink::updateState() {
  bool any = false;
  std::vector<std::pair<std::string, bool>> state;
  size_t known = 0;
  for (const ShardPtr& s : shards_) {
    any = any || s->linkUp;
    state.emplace_back(s->shown, s->linkUp);
  }
  for (Shard* o : owner_) known += o != nullptr;
  up_.store(any && !stopped_, std::memory_order_relaxed);
  if (stopped_) subscriptions_.store(0, std::memory_order_relaxed);
  std::lock_guard lock(stateMu_);
  shardState_ = std::move(state);
  slotsKnown_ = known;
}

void ClusterLink::addMetrics(std::vector<metrics::Family>& out) const {
  // Copied under the lock and turned into families after it, so a scrape holds up the event loop
  // only for the copy.
  std::vector<std::pair<std::string, bool>> state;
  size_t known = 0;
  {
    std::lock_guard lock(stateMu_);
    state = shardState_;
    known = slotsKnown_;
  }
  auto up = metrics::gauge("notify_relay_broker_cluster_shard_up",
                           "Whether the link to each primary of the Redis Cluster is up.");
  for (const auto& [shard, linked] : state) up.sample(linked ? 1 : 0, {{"shard", shard}});
  out.push_back(std::move(up));
  out.push_back(metrics::gauge("notify_relay_broker_cluster_slots", "Slots of the Redis Cluster with a known primary.")
                    .sample(static_cast<double>(known)));
  auto refreshes = metrics::counter("notify_relay_broker_cluster_topology_refreshes_total",
                                    "Times the cluster's slot table was asked for, by result.");
  // Read once for both samples: with 10 refreshes of which 3 failed, ok is 7 and failed is 3.
  const auto failed = refreshFailures_.load(std::memory_order_relaxed);
  refreshes.sample(static_cast<double>(refreshes_.load(std::memory_order_relaxed) - failed), {{"result", "ok"}});
  refreshes.sample(static_cast<double>(failed), {{"result", "failed"}});
  out.push_back(std::move(refreshes));
  out.push_back(metrics::counter("notify_relay_broker_cluster_resubscriptions_total",
                                 "Held users subscribed again on another primary after their slot moved.")
                    .sample(static_cast<double>(resubscribed_.load(std::memory_order_relaxed))));
  auto dropped = metrics::counter("notify_relay_broker_cluster_dropped_total",
                                  "Records for users held elsewhere dropped, by why.");
  // All reasons are listed even at zero, so each series exists from the first scrape.
  const std::pair<Dropped, const char*> reasons[] = {
      {Dropped::ShardDown, "shard_down"}, {Dropped::NoPrimary, "no_primary"}, {Dropped::Moved, "moved"}};
  for (const auto& [why, name] : reasons)
    dropped.sample(static_cast<double>(dropped_[static_cast<size_t>(why)].load(std::memory_order_relaxed)),
                   {{"reason", name}});
  out.push_back(std::move(dropped));
}

}  // namespace nr::broker

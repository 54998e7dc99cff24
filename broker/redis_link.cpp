/*
 * Keeps the link alive as coroutines and timers on one event loop: run() connects, goUp() starts a
 * reader for each connection, and fail() ends the link and wakes run() to try again. Publishing
 * and presence calls become Ops; take() turns these on the loop into bytes in pub_->out, with one
 * entry in waiting_ per command. Redis answers a connection's commands in order, so
 * readPublisher() pairs each reply with the front of waiting_. Every attempt raises gen_, by which
 * handlers left from an earlier connection see that they are stale.
 */
#include "broker/redis_link.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cstdio>

#include "base/console.h"
#include "base/strings.h"
#include "broker/texts.h"
#include "core/notification.h"

namespace nr::broker {

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

// membership_ is the first member declared, so it receives *this as its Actions before the timers
// and connections are built: an action called from its constructor would touch them too early. The
// settings are moved into Link first, hence settings_ and not the parameter from there on.
RedisLink::RedisLink(asio::io_context& ctx, LinkSettings settings, Delivery& delivery, Registry& registry,
                     AsyncMutex& registryLock, Counters& counters)
    : Link(ctx, std::move(settings), delivery, registry, registryLock, counters),
      membership_(settings_.channelPrefix, nodeId_, *this, settings_.nodeSecret),
      resolver_(ctx),
      downTimer_(ctx),
      backoffTimer_(ctx),
      tickTimer_(ctx),
      connectTimer_(ctx),
      random_(std::random_device{}()) {
  membership_.setShared(settings_.sharedUsers);
  membership_.setReports(settings_.reports);
}

RedisLink::~RedisLink() = default;

void RedisLink::start() {
  // Both begin on the loop, where the link's state is kept. tick() goes on whether or not there is
  // a link.
  asio::post(ctx_, [this] {
    asio::co_spawn(ctx_, run(), asio::detached);
    tick();
  });
}

void RedisLink::stop() {
  asio::post(ctx_, [this] {
    if (stopped_) return;
    // Set before fail(), so that the loss is not logged and run(), woken by the cancelled timers,
    // leaves its loop. A second stop() finds it set and does nothing.
    stopped_ = true;
    if (linkUp_) fail(gen_, "stopping");
    closeConnections();
    answerWaiting();
    resolver_.cancel();
    downTimer_.cancel();
    backoffTimer_.cancel();
    tickTimer_.cancel();
    connectTimer_.cancel();
  });
}

// ------------------------------------------------------ from any thread

void RedisLink::publish(std::string_view userId, std::string_view details, std::string_view payload,
                        const Error& encodeErr, const asio::any_io_executor& ex, std::function<void()> done,
                        const ReceiptPtr& receipt) {
  // An early way out that may be slightly out of date, as up_ is read off the loop; take() looks
  // at linkUp_ again. The callback is posted to its executor, never run inside this call.
  if (!up()) {
    dropped();
    if (receipt) receipt->handedOn(0, false);
    if (done) asio::post(ex, std::move(done));
    return;
  }
  // One buffer per thread saves an allocation for each record. It can be used again at once
  // because appendCommand() copies it into op.command.
  thread_local std::string message;
  message.clear();
  const std::string channel = membership_.userChannel(userId);
  const uint64_t receiptId = recordMessage(message, channel, details, payload, encodeErr, receipt);
  Op op{.kind = Op::Publish, .ex = ex, .done = std::move(done), .receipt = receipt, .receiptId = receiptId};
  // The user is needed later only to tell the receipt whether this node is itself subscribed, so
  // the copy is made only when there is a receipt.
  if (receipt) op.userId = std::string(userId);
  appendCommand(op.command, {"PUBLISH", channel, message});
  if (message.capacity() > 64 * 1024) std::string().swap(message);  // large records keep no buffer
  enqueue(std::move(op));
}

void RedisLink::presence(std::vector<std::string> userIds, PresenceAnswer answer) {
  // The channels' names side by side in one buffer.
  const std::string prefix = membership_.userChannel("");
  // This relies on userChannel(id) being userChannel("") followed by the id. With a prefix of 5
  // bytes and the ids "ann" and "bo", names holds 15 bytes, and the views cover 8 bytes from 0 and
  // 7 from 8. They are taken only once names is complete, since growth could move its bytes.
  std::string names;
  size_t total = 0;
  for (const std::string& id : userIds) total += prefix.size() + id.size();
  names.reserve(total);
  std::vector<std::string_view> cmd{"PUBSUB", "NUMSUB"};
  cmd.reserve(2 + userIds.size());
  for (const std::string& id : userIds) names.append(prefix).append(id);
  size_t at = 0;
  for (const std::string& id : userIds) {
    cmd.push_back(std::string_view(names).substr(at, prefix.size() + id.size()));
    at += prefix.size() + id.size();
  }
  Op op{.kind = Op::Query};
  appendCommand(op.command, cmd);
  // This node's own subscription is not another node: left out of each
  // count (looked at on the loop, where the subscriptions are kept).
  op.query = [this, ids = std::move(userIds), answer = std::move(answer)](const redisReply* r) {
    std::vector<uint32_t> counts;
    // Redis answers with a flat list of name and count pairs, so two elements are due per user.
    // With anything else, or null when the link is lost, counts stays empty, which differs from a
    // list of zeros.
    if (r && r->type == REDIS_REPLY_ARRAY && r->elements == 2 * ids.size()) {
      counts.resize(ids.size());
      for (size_t i = 0; i < ids.size(); ++i) {
        const redisReply& n = *r->element[2 * i + 1];
        long long v = n.type == REDIS_REPLY_INTEGER ? n.integer : 0;
        // For the reply [A, 3, B, 0] with this node subscribed to A, the counts become 2 and 0.
        // The test for v > 0 keeps a subscription that Redis has not yet counted from giving -1.
        if (v > 0 && membership_.subscribed(ids[i])) --v;
        counts[i] = static_cast<uint32_t>(std::clamp<long long>(v, 0, UINT32_MAX));
      }
    }
    answer(std::move(counts));
  };
  enqueue(std::move(op));
}

void RedisLink::dropped() {
  counters_.add(Count::BrokerUnavailable);
  // Atomic because publish() comes here from any thread while tick() empties it on the loop.
  droppedSinceLog_.fetch_add(1, std::memory_order_relaxed);
}

// ------------------------------------------------------ on the event loop

void RedisLink::take(std::vector<Op>& ops) {
  // Held and Released reach membership_ even while the link is down, so that it knows the held
  // users when the link comes back. The other kinds need a connection and are answered or let go
  // without one.
  for (Op& op : ops) {
    switch (op.kind) {
      case Op::Held:
        membership_.held(op.userId, op.entry);
        break;
      case Op::Released:
        membership_.released(op.userId);
        break;
      case Op::Publish:
        // The link may have failed after publish() saw it up and before this Op reached the loop.
        if (!linkUp_) {
          dropped();
          if (op.receipt) op.receipt->handedOn(0, false);
          if (op.done) asio::post(op.ex, std::move(op.done));
          break;
        }
        // Each command appended to pub_->out needs exactly one entry in waiting_, in the same
        // order. One missing or extra entry would give every later reply to the wrong caller.
        pub_->out.append(op.command);
        // Done before flush() sends the command, so no report can arrive ahead of it.
        if (op.receiptId) awaitReports(op.receiptId, op.receipt);
        waiting_.push_back(Waiting{std::move(op.ex), std::move(op.done), Clock::now(), true, std::move(op.receipt),
                                   std::move(op.userId)});
        break;
      case Op::Send:
        if (!linkUp_) break;
        pub_->out.append(op.command);
        // Nobody waits for this answer, but its place in the queue must still be held.
        waiting_.push_back(Waiting{{}, {}, Clock::now()});
        break;
      case Op::Query:
        if (!linkUp_) {
          op.query(nullptr);
          break;
        }
        pub_->out.append(op.command);
        waiting_.push_back(Waiting{.ex = {}, .done = {}, .sent = Clock::now(), .query = std::move(op.query)});
        break;
    }
  }
  // One flush after the whole batch, so its commands share a write.
  flush();
}

void RedisLink::flush() {
  // Without a link sub_ and pub_ may be null or closed.
  if (!linkUp_) return;
  membership_.takeCommands(sub_->out);
  subscriptions_.store(membership_.subscriptions(), std::memory_order_relaxed);
  write(sub_, gen_);
  write(pub_, gen_);
}

void RedisLink::write(const ConnPtr& c, uint64_t gen) {
  // One write at a time per connection: async_write sends in pieces, and a second one could mix
  // its bytes into the first. Commands that come meanwhile gather in out, so three of them leave
  // together in the next write.
  if (c->busy || c->out.empty()) return;
  c->busy = true;
  // The swap leaves writing untouched until the handler runs, while out can grow freely. The
  // handler's copy of c keeps both strings alive even after connect() has replaced the connection.
  c->writing.swap(c->out);
  asio::async_write(c->socket, asio::buffer(c->writing),
                    [this, c, gen](const boost::system::error_code& ec, size_t) {
                      c->busy = false;
                      c->writing.clear();
                      if (ec) {
                        fail(gen, "write: " + ec.message());
                        return;
                      }
                      // Sends what gathered during the write, unless the link has failed or been
                      // replaced since.
                      if (gen == gen_ && linkUp_) write(c, gen);
                    });
}

void RedisLink::announce(std::string_view userId) {
  // scratch_ is shared with publishHeartbeat(), which works because appendCommand() copies it
  // before either returns. The command is only queued here; the next flush() sends it.
  scratch_.clear();
  const std::string channel = membership_.userChannel(userId);
  appendAnnounce(scratch_, nodeId_, membership_.signing(channel));
  appendCommand(pub_->out, {"PUBLISH", channel, scratch_});
  waiting_.push_back(Waiting{{}, {}, Clock::now()});
}

void RedisLink::deliver(std::string_view userId, const Envelope& m) { arrive(userId, m); }

void RedisLink::passed(const Envelope& m) { passedHere(m); }

void RedisLink::report(const Envelope& m) { reportedHere(m); }

void RedisLink::sendReport(std::string_view node, uint64_t receipt, uint32_t delivered) {
  std::string message;
  const std::string channel = membership_.reportChannel(node);
  appendReport(message, nodeId_, receipt, delivered, membership_.signing(channel));
  // As an Op it passes through take(), which lets it go silently when the link is down.
  Op op{.kind = Op::Send};
  appendCommand(op.command, {"PUBLISH", channel, message});
  enqueue(std::move(op));
}

void RedisLink::drop(std::string_view userId, uint64_t entry) { dropEntry(userId, entry); }

void RedisLink::heartbeat() {
  // tick() judges the link by this time, and run() uses the flag to decide whether the back-off
  // starts over.
  lastHeartbeat_ = Clock::now();
  heartbeatSinceUp_ = true;
}

void RedisLink::malformed(std::string_view) { malformedHere(); }

void RedisLink::rejected(Rejection why) { rejectedHere(why == Rejection::BadTag); }

void RedisLink::newNode() {
  // At most one extra heartbeat a second, however many nodes appear.
  if (greeted_ || !linkUp_) return;
  // tick() clears this, so five nodes first seen between two ticks bring one extra heartbeat, not
  // five.
  greeted_ = true;
  publishHeartbeat();  // goes out with the reader's next flush
}

void RedisLink::publishHeartbeat() {
  scratch_.clear();
  appendHeartbeat(scratch_, nodeId_, membership_.signing(membership_.nodeChannel()));
  appendCommand(pub_->out, {"PUBLISH", membership_.nodeChannel(), scratch_});
  // This entry also lets tick() notice a publisher connection that has stopped answering when no
  // records are being sent.
  waiting_.push_back(Waiting{{}, {}, Clock::now()});
}

void RedisLink::resubscribed(size_t users) {
  if (users == 0) return;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - upSince_).count();
  logLine(text::resubscribed(users, took));
}

asio::awaitable<void> RedisLink::run() {
  auto backoff = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstBackoff);
  auto lastFailureLog = Clock::time_point{};
  std::string lastWhy;
  while (!stopped_) {
    Error e = co_await connect();
    if (stopped_) break;
    if (!e) {
      goUp();
      // Makes the first failure after a good link be logged, even if its text is the same as
      // before.
      lastWhy.clear();
      // The timer serves as a signal: it never expires, and fail() or stop() cancels it. Keep any
      // co_await out of the space between goUp() and this wait, as a fail() there would cancel a
      // timer nobody waits on and run() would sleep on.
      downTimer_.expires_at(Clock::time_point::max());
      boost::system::error_code ignored;
      co_await downTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      if (stopped_) break;
      // A link that carried a heartbeat both ways was a good one: the next
      // attempt starts from the shortest wait. One that failed before (say,
      // Redis refusing the subscription) keeps backing off.
      if (heartbeatSinceUp_) backoff = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstBackoff);
    } else if (e.text() != lastWhy || Clock::now() - lastFailureLog >= 30s) {
      // A failure is logged when it changes, and at most every 30 s while
      // it stays the same.
      lastWhy = e.text();
      lastFailureLog = Clock::now();
      logLine(text::cannotReach(settings_.address.shown(), e.text()));
    }
    // Jittered: between half and all of the back-off.
    std::uniform_int_distribution<int64_t> jitter(backoff.count() / 2, backoff.count());
    backoffTimer_.expires_after(std::chrono::milliseconds(jitter(random_)));
    boost::system::error_code ignored;
    co_await backoffTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // From 100 ms the upper limits run 200, 400, 800, 1600, 3200 and then 5000, since 6400 is over
    // the maximum.
    backoff = std::min(backoff * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kMaxBackoff));
  }
}

asio::awaitable<Error> RedisLink::connect() {
  // Raised before the connections are replaced, so that readers and handlers of the last attempt
  // are stale from here on.
  ++gen_;
  sub_ = std::make_shared<Conn>(ctx_);
  pub_ = std::make_shared<Conn>(ctx_);
  // One deadline for the whole attempt: name, both connections, AUTH.
  auto timedOut = std::make_shared<bool>(false);
  connectTimer_.expires_after(kConnectTimeout);
  connectTimer_.async_wait([this, timedOut, gen = gen_](const boost::system::error_code& ec) {
    // Cancelling cannot call back a handler that is already queued, so it checks for itself
    // whether the attempt is over: a newer one has begun, or the link is up.
    if (ec || gen != gen_ || linkUp_) return;
    *timedOut = true;
    // Cancelling the lookup and closing the sockets makes whichever step connect() is waiting in
    // end with an error.
    resolver_.cancel();
    closeConnections();
  });
  boost::system::error_code ec;
  auto at = co_await resolver_.async_resolve(settings_.address.host, std::to_string(settings_.address.port),
                                             asio::redirect_error(asio::use_awaitable, ec));
  Error e;
  if (ec) e = Error("resolve: " + ec.message());
  // Each step runs only if those before it left e empty.
  if (!e) e = co_await openConnection(sub_, at);
  if (!e) e = co_await openConnection(pub_, at);
  connectTimer_.cancel();
  // Replaces the error of the cancelled step, which would not tell that time ran out.
  if (*timedOut) e = Error("no answer within " + std::to_string(kConnectTimeout.count()) + " s");
  // stop() may have come during the attempt; connections made in spite of it are closed here.
  if (e || stopped_) closeConnections();
  co_return e;
}

asio::awaitable<Error> RedisLink::openConnection(const ConnPtr& c, const tcp::resolver::results_type& at) {
  return openRedis(*c, at, settings_.address);
}

void RedisLink::goUp() {
  // Set first, because flush() and newNode() do nothing while it is false.
  linkUp_ = true;
  up_.store(true, std::memory_order_relaxed);
  // The new link gets the full kDeadAfter for its first heartbeat. A time left from the old link
  // could make the next tick() fail this one at once.
  upSince_ = lastHeartbeat_ = Clock::now();
  heartbeatSinceUp_ = false;
  if (everUp_) counts_.add(BrokerCount::Reconnects);
  everUp_ = true;
  logLine(text::connected(settings_.address.shown(), nodeId_));
  membership_.linkUp();
  // A heartbeat first: on this one connection it goes ahead of every
  // announce, so other nodes hear this node alive before its announces.
  publishHeartbeat();
  // The readers take their connection and generation by value, so an old reader never reads from a
  // newer connection.
  asio::co_spawn(ctx_, readSubscriber(sub_, gen_), asio::detached);
  asio::co_spawn(ctx_, readPublisher(pub_, gen_), asio::detached);
  flush();
}

void RedisLink::fail(uint64_t gen, std::string_view why) {
  // The first failure of a generation wins. When Redis closes both sockets, one reader comes
  // through here and the other finds linkUp_ false, so the loss is logged once.
  if (gen != gen_ || !linkUp_) return;
  linkUp_ = false;
  up_.store(false, std::memory_order_relaxed);
  subscriptions_.store(0, std::memory_order_relaxed);
  membership_.linkDown();
  closeConnections();
  answerWaiting();
  if (!stopped_) logLine(text::lost(settings_.address.shown(), why));
  // Wakes run(), which waits out the back-off and connects again.
  downTimer_.cancel();
}

void RedisLink::closeConnections() {
  boost::system::error_code ignored;
  // Null until the first attempt, as stop() may come before it. Closing ends pending reads and
  // writes with an error, which lets the readers finish.
  if (sub_) sub_->socket.close(ignored);
  if (pub_) pub_->socket.close(ignored);
}

void RedisLink::answerWaiting() {
  // Records sent but not answered may or may not have been published: they
  // count as dropped, and their callers are answered now.
  for (Waiting& w : waiting_) {
    // A query gets null, which presence() turns into an empty list. Announces, heartbeats and
    // reports have no caller to tell.
    if (w.query) w.query(nullptr);
    if (!w.record) continue;
    dropped();
    if (w.receipt) w.receipt->handedOn(0, false);
    if (w.done) asio::post(w.ex, std::move(w.done));
  }
  waiting_.clear();
}

asio::awaitable<bool> RedisLink::receive(const ConnPtr& c, uint64_t gen, char* buf, size_t size) {
  boost::system::error_code ec;
  const size_t n =
      co_await c->socket.async_read_some(asio::buffer(buf, size), asio::redirect_error(asio::use_awaitable, ec));
  // Checked before ec, because closeConnections() ends this read with an error that is no new
  // failure.
  if (gen != gen_ || !linkUp_) co_return false;
  if (ec) {
    fail(gen, readFailure(ec));
    co_return false;
  }
  if (!c->reader.feed(buf, n)) {
    fail(gen, c->reader.error());
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> RedisLink::readSubscriber(ConnPtr c, uint64_t gen) {
  std::unique_ptr<char[]> buf(new char[kReadChunk]);
  while (co_await receive(c, gen, buf.get(), kReadChunk)) {
    while (Reply r = c->reader.next()) {
      if (r->type == REDIS_REPLY_ERROR) {
        fail(gen, std::string(replyText(*r)));
        co_return;
      }
      if (!membership_.onReply(*r)) {
        fail(gen, "unexpected reply on the subscriber connection");
        co_return;
      }
      // onReply() calls back into this class, so the link is checked again before the next reply.
      if (gen != gen_ || !linkUp_) co_return;
    }
    // next() gives null both when more bytes are needed and when the stream is broken; only the
    // second ends the link.
    if (c->reader.failed()) {
      fail(gen, c->reader.error());
      co_return;
    }
    // Sends in one go what the replies of this read have queued, such as announces or a greeting
    // heartbeat.
    flush();
  }
}

asio::awaitable<void> RedisLink::readPublisher(ConnPtr c, uint64_t gen) {
  char buf[16 * 1024];
  while (co_await receive(c, gen, buf, sizeof buf)) {
    while (Reply r = c->reader.next()) {
      // A reply that no command waits for means the pairing is lost, and only a new connection
      // restores it.
      if (waiting_.empty()) {
        fail(gen, "unexpected reply on the publisher connection");
        co_return;
      }
      // Taken off the queue before any callback runs, so a callback finds waiting_ in order.
      Waiting w = std::move(waiting_.front());
      waiting_.pop_front();
      if (w.query) {
        w.query(r.get());
        continue;
      }
      if (!w.record) continue;
      if (r->type == REDIS_REPLY_INTEGER) {
        // Redis's count of receivers: none means no node holds the user.
        // A copy's count includes this node: it is not counted.
        if (w.done) counters_.add(r->integer > 0 ? Count::Published : Count::NotConnectedAnywhere);
        // The receipt gets Redis's count as it is, and whether this node is among the receivers: 3
        // with true leaves two elsewhere.
        if (w.receipt)
          w.receipt->handedOn(static_cast<uint32_t>(std::clamp<long long>(r->integer, 0, UINT32_MAX)),
                              membership_.subscribed(w.userId));
      } else {
        if (w.receipt) w.receipt->handedOn(0, false);
        // Refused (e.g. out of memory): the record went nowhere.
        counters_.add(Count::BrokerUnavailable);
        ++refusedSinceLog_;
        lastRefusal_ = r->type == REDIS_REPLY_ERROR ? escapeControl(replyText(*r)) : "an answer that is not a count";
      }
      if (w.done) asio::post(w.ex, std::move(w.done));
    }
    if (c->reader.failed()) {
      fail(gen, c->reader.error());
      co_return;
    }
  }
}

void RedisLink::tick() {
  if (stopped_) return;
  const auto now = Clock::now();
  if (linkUp_) {
    // The test is strict and made once per tick: with the last heartbeat back at 10.0 s and a
    // limit of 3 s, a tick at 13.0 passes and the one at 14.0 fails the link.
    if (now - lastHeartbeat_ > kDeadAfter) {
      fail(gen_, "no heartbeat back for " + std::to_string(kDeadAfter.count()) + " s");
    } else if (!waiting_.empty() && now - waiting_.front().sent > kDeadAfter) {
      // Entries stand in the order sent, so the front one is the oldest and no other needs a look.
      fail(gen_, "no answer to PUBLISH for " + std::to_string(kDeadAfter.count()) + " s");
    } else {
      publishHeartbeat();
      flush();
    }
  }
  membership_.tick();
  greeted_ = false;
  tickShared([this] {
    // Reading and zeroing in one step loses no drop that another thread counts meanwhile.
    if (const uint64_t n = droppedSinceLog_.exchange(0, std::memory_order_relaxed))
      logLine(text::droppedUnreachable(n, settings_.address.shown()));
    if (refusedSinceLog_) {
      logLine(text::droppedRefused(refusedSinceLog_, settings_.address.shown(), lastRefusal_));
      refusedSinceLog_ = 0;
    }
  });
  tickTimer_.expires_after(kHeartbeat);
  tickTimer_.async_wait([this](const boost::system::error_code& ec) {
    // A cancelled wait ends the chain; a tick already queued when stop() runs is caught by the
    // check at the top.
    if (!ec) tick();
  });
}

}  // namespace nr::broker

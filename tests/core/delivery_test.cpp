#include "core/delivery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/console.h"
#include "core/registry.h"

namespace nr {
namespace {

using namespace std::chrono_literals;

// The id of the record in an encoded payload.
std::string idOf(std::string_view payload) {
  Notification n;
  if (Error e = decodeNotification(payload, n)) return "undecodable";
  return n.ID;
}

// A connection that records what is written to it and can be made slow or
// broken. Its writes finish later, on the io_context.
class RecordingConnection : public Connection {
 public:
  RecordingConnection(asio::io_context& io, std::string name, std::vector<std::string>& events,
                      std::chrono::milliseconds delay = 0ms, bool broken = false)
      : io_(io), name_(std::move(name)), events_(events), delay_(delay), broken_(broken) {}

  void write(std::string_view payload, Done done) override {
    asio::co_spawn(
        io_,
        [this, id = idOf(payload), done = std::move(done)]() -> asio::awaitable<void> {
          events_.push_back(name_ + " begin " + id);
          if (delay_.count() > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor, delay_);
            co_await timer.async_wait(asio::use_awaitable);
          }
          events_.push_back(name_ + " end " + id);
          done(broken_ ? Error("broken pipe") : Error{});
        },
        asio::detached);
  }
  void evict() override { events_.push_back(name_ + " evicted"); }

 private:
  asio::io_context& io_;
  std::string name_;
  std::vector<std::string>& events_;
  std::chrono::milliseconds delay_;
  bool broken_;
};

class DeliveryTest : public testing::Test {
 protected:
  template <typename F>
  void spawn(F&& coro) {
    asio::co_spawn(asio::make_strand(io), std::forward<F>(coro), asio::detached);
  }
  void run() {
    io.restart();
    io.run();
  }
  // Delivers a record with the given id to the user; records when it is done
  // and whether a connection was found.
  void deliverTo(std::string user, std::string id) {
    Notification n;
    n.ID = id;
    n.MainUID = user;
    const uint64_t nobodyBefore = counters.total(Count::NotConnected);
    delivery.deliver(n, io.get_executor(), [this, id, nobodyBefore] {
      const bool found = counters.total(Count::NotConnected) == nobodyBefore;
      events.push_back((found ? "done " : "nobody for ") + id);
    });
  }
  std::shared_ptr<RecordingConnection> recording(std::string name, std::chrono::milliseconds delay = 0ms,
                                                 bool broken = false) {
    return std::make_shared<RecordingConnection>(io, std::move(name), events, delay, broken);
  }

  asio::io_context io;
  Registry ws;
  AsyncMutex wsMu;
  Counters counters;
  Delivery delivery{ws, wsMu, counters};
  std::vector<std::string> events;
};

TEST_F(DeliveryTest, LaterRegistrationReplacesAndEitherRemovalEndsDelivery) {
  auto c1 = recording("C1");
  auto c2 = recording("C2");
  spawn(registerConnection(ws, wsMu, "alice", c1));
  run();
  spawn(registerConnection(ws, wsMu, "alice", c2));
  run();
  EXPECT_EQ(ws.size(), 1u);
  deliverTo("alice", "1");
  run();
  EXPECT_EQ(events, (std::vector<std::string>{"C2 begin 1", "C2 end 1", "done 1"}));

  // The first connection ends: its removal takes the entry that names C2.
  spawn(removeConnection(ws, wsMu, "alice"));
  run();
  EXPECT_EQ(ws.find("alice"), nullptr);
  deliverTo("alice", "2");
  // Removing an id that has no entry changes nothing.
  spawn(removeConnection(ws, wsMu, "alice"));
  run();
  EXPECT_EQ(events.back(), "nobody for 2");
  EXPECT_EQ(ws.size(), 0u);
}

TEST_F(DeliveryTest, IdsAreComparedByteForByte) {
  spawn(registerConnection(ws, wsMu, "alice", recording("lower")));
  run();
  deliverTo("Alice", "1");
  deliverTo("alice ", "2");
  deliverTo("alice", "3");
  run();
  EXPECT_EQ(events, (std::vector<std::string>{"nobody for 1", "nobody for 2", "lower begin 3", "lower end 3", "done 3"}));
}

// A record that cannot be encoded goes out as an empty message, and its
// encoding error is the delivery's failure, logged as such.
TEST_F(DeliveryTest, RecordThatCannotBeEncodedGoesOutEmptyAndIsLogged) {
  std::string written = "nothing";
  struct Capture : Connection {
    std::string& out;
    explicit Capture(std::string& o) : out(o) {}
    void write(std::string_view payload, Done done) override {
      out = std::string(payload);
      done(Error{});
    }
  };
  spawn(registerConnection(ws, wsMu, "u", std::make_shared<Capture>(written)));
  run();
  Notification n;
  n.MainUID = "u";
  n.CraetedAt.unixSeconds = 400000000000;  // beyond year 9999
  testing::internal::CaptureStderr();
  bool done = false;
  delivery.deliver(n, io.get_executor(), [&] { done = true; });
  flushConsole();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(done);
  EXPECT_EQ(written, "");
  EXPECT_EQ(log.substr(20),
            "Error sending notifncation to websocket server: json: cannot encode createdAt: year outside of range "
            "[0,9999]\n");
  EXPECT_EQ(counters.total(Count::WriteFailed), 1u);
  EXPECT_FALSE(wsMu.locked());
}

// A delivery holds the lock across its write: a registration and a second
// delivery that come meanwhile wait, and go in the order they came.
TEST_F(DeliveryTest, DeliveriesAreSerialisedAndRegistrationsWaitForThem) {
  spawn(registerConnection(ws, wsMu, "slow", recording("S", 50ms)));
  spawn(registerConnection(ws, wsMu, "fast", recording("F")));
  run();
  deliverTo("slow", "1");
  spawn([this]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    co_await t.async_wait(asio::use_awaitable);
    co_await registerConnection(ws, wsMu, "bob", recording("B"));
    events.push_back("bob registered");
  });
  spawn([this]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    deliverTo("fast", "2");
  });
  run();
  EXPECT_EQ(events, (std::vector<std::string>{"S begin 1", "S end 1", "done 1", "bob registered", "F begin 2",
                                              "F end 2", "done 2"}));
  EXPECT_FALSE(wsMu.locked());
}

TEST_F(DeliveryTest, FailedWriteIsLoggedAndLeavesTheEntry) {
  spawn(registerConnection(ws, wsMu, "u", recording("X", 0ms, true)));
  run();
  char path[] = "/tmp/nr-registry-XXXXXX";
  int tmp = mkstemp(path);
  int saved = dup(STDERR_FILENO);
  dup2(tmp, STDERR_FILENO);
  deliverTo("u", "1");
  run();
  flushConsole();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(tmp);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(path);
  const std::string log = ss.str();
  ASSERT_EQ(log.size(), 20 + std::string("Error sending notifncation to websocket server: broken pipe\n").size());
  EXPECT_EQ(log.substr(20), "Error sending notifncation to websocket server: broken pipe\n");
  EXPECT_NE(ws.find("u"), nullptr);
  EXPECT_FALSE(wsMu.locked());
}

// A connection that takes records at once, or finishes them later.
class ImmediateConnection : public Connection {
 public:
  ImmediateConnection(std::vector<std::string>& events, bool finishLater)
      : events_(events), finishLater_(finishLater) {}
  void write(std::string_view payload, Done done) override {
    events_.push_back("now " + idOf(payload));
    if (!finishLater_) return done(Error("gone"));
    pending = std::move(done);
  }
  Done pending;

 private:
  std::vector<std::string>& events_;
  bool finishLater_;
};

TEST_F(DeliveryTest, WriteDoneAtOnceNeedsNoIoThread) {
  auto conn = std::make_shared<ImmediateConnection>(events, false);
  spawn(registerConnection(ws, wsMu, "u", conn));
  run();
  testing::internal::CaptureStderr();
  deliverTo("u", "1");  // all of it on this thread, before the io_context runs again
  flushConsole();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(events, (std::vector<std::string>{"now 1", "done 1"}));
  EXPECT_EQ(log.substr(20), "Error sending notifncation to websocket server: gone\n");
  EXPECT_FALSE(wsMu.locked());
}

TEST_F(DeliveryTest, PendingWriteKeepsTheLockUntilItEnds) {
  auto conn = std::make_shared<ImmediateConnection>(events, true);
  spawn(registerConnection(ws, wsMu, "u", conn));
  run();
  deliverTo("u", "1");
  spawn([this]() -> asio::awaitable<void> {
    co_await removeConnection(ws, wsMu, "u");
    events.push_back("removed");
  });
  io.restart();
  io.run_for(std::chrono::milliseconds(50));  // the removal is left waiting
  EXPECT_EQ(events, (std::vector<std::string>{"now 1"}));
  EXPECT_TRUE(wsMu.locked());
  conn->pending(Error{});
  run();
  EXPECT_EQ(events, (std::vector<std::string>{"now 1", "done 1", "removed"}));
  EXPECT_FALSE(wsMu.locked());
}

// The seam to other nodes: what the registry and the delivery path tell a
// broker, and what they take from it.
struct RecordingBroker : Broker {
  std::vector<std::string> told;
  // What Redis answers a PUBLISH: its count of subscribers, and whether
  // this node was among them.
  uint32_t subscribers = 1;
  bool selfCounted = false;
  void held(std::string_view u, uint64_t entry) override { told.push_back("held " + std::string(u) + " " + std::to_string(entry)); }
  void released(std::string_view u) override { told.push_back("released " + std::string(u)); }
  void publish(std::string_view u, std::string_view details, std::string_view payload, const Error& encodeErr,
               const asio::any_io_executor& ex, std::function<void()> done, const ReceiptPtr& receipt) override {
    told.push_back((done ? "publish " : "copy ") + std::string(u) + " " +
                   (encodeErr ? "error " + encodeErr.text() + " " + std::string(details) : idOf(payload)));
    asio::post(ex, [this, receipt, done = std::move(done)] {
      if (receipt) receipt->handedOn(subscribers, selfCounted);
      if (done) done();
    });
  }
};

TEST_F(DeliveryTest, WithABrokerRecordsForUsersNotHeldHereGoToItInOrder) {
  RecordingBroker broker;
  ws.setBroker(&broker);
  delivery.setBroker(&broker);
  auto c1 = recording("C1");
  spawn(registerConnection(ws, wsMu, "alice", c1));
  run();
  spawn(registerConnection(ws, wsMu, "alice", recording("C2")));
  run();
  deliverTo("alice", "1");  // held here: written, not published
  deliverTo("bob", "2");
  deliverTo("bob", "3");
  Notification far;
  far.ID = "4";
  far.MainUID = "bob";
  far.Details = "d";
  far.CraetedAt.unixSeconds = 253402300800;  // year 10000: does not encode
  delivery.deliver(far, io.get_executor(), [] {});
  run();
  EXPECT_EQ(broker.told, (std::vector<std::string>{"held alice 1", "held alice 2", "publish bob 2", "publish bob 3",
                                                    "publish bob error json: cannot encode createdAt: year outside of "
                                                    "range [0,9999] d"}));
  EXPECT_EQ(events, (std::vector<std::string>{"C2 begin 1", "C2 end 1", "done 1", "done 2", "done 3"}));
  EXPECT_EQ(counters.total(Count::NotConnected), 0u);

  // A record the broker hands over is never handed back: a user gone is
  // simply not connected.
  broker.told.clear();
  events.clear();
  std::string payload;
  Notification n;
  n.ID = "5";
  ASSERT_FALSE(encodeNotification(n, payload));
  delivery.deliverFromBroker("carol", "", payload, {}, io.get_executor(), [this] { events.push_back("done 5"); });
  delivery.deliverFromBroker("alice", "", payload, {}, io.get_executor(), [this] { events.push_back("done 5"); });
  run();
  EXPECT_TRUE(broker.told.empty());
  EXPECT_EQ(events, (std::vector<std::string>{"done 5", "C2 begin 5", "C2 end 5", "done 5"}));
  EXPECT_EQ(counters.total(Count::NotConnected), 1u);

  // An entry is removed for another node's newer one only if it is still
  // the same entry; the broker hears of the removal.
  bool removed = true;
  spawn([&]() -> asio::awaitable<void> { removed = co_await removeRegistryEntry(ws, wsMu, "alice", 1); });
  run();
  EXPECT_FALSE(removed);
  spawn([&]() -> asio::awaitable<void> { removed = co_await removeRegistryEntry(ws, wsMu, "alice", 2); });
  run();
  EXPECT_TRUE(removed);
  EXPECT_EQ(ws.find("alice"), nullptr);
  EXPECT_EQ(broker.told, std::vector<std::string>{"released alice"});
  ws.setBroker(nullptr);
  delivery.setBroker(nullptr);
}

// With a bound per user, an id names its connections oldest first; each
// leaves alone, and one beyond the bound pushes out the oldest.
TEST(RegistryPerUser, ConnectionsJoinLeaveAndPushOutTheOldest) {
  Registry ws;
  ws.setPerUser(3);
  std::map<const Connection*, std::string> nameOf;
  struct Named : Connection {
    void write(std::string_view, Done) override {}
  };
  std::map<std::string, ConnectionPtr> named;
  auto conn = [&](std::string name) {
    auto c = std::make_shared<Named>();
    nameOf[c.get()] = name;
    named[name] = c;
    return c;
  };
  auto held = [&] {
    std::string out;
    ws.visitAll("u", [&](const Registry::Held& h) {
      h.each([&](const ConnectionPtr& c) { out += nameOf[c.get()] + " "; });
    });
    return out;
  };
  std::vector<ConnectionPtr> evicted;
  std::map<std::string, uint64_t> entry;
  for (const char* n : {"a1", "a2", "a3"}) entry[n] = ws.store("u", conn(n), &evicted);
  EXPECT_TRUE(evicted.empty());
  EXPECT_EQ(held(), "a1 a2 a3 ");
  struct Step {
    const char* what;  // "+name": a new connection; "-name": its removal by entry, "~name" by itself
    bool removed;      // (for removals) whether it was there
    const char* evicted;
    const char* after;
  };
  const Step steps[] = {
      {"~a2", true, "", "a1 a3 "},      // from the middle
      {"+a4", false, "", "a1 a3 a4 "},  // room again
      {"+a5", false, "a1", "a3 a4 a5 "},  // beyond the bound: the oldest goes
      {"-a1", false, "", "a3 a4 a5 "},  // already pushed out
      {"~a3", true, "", "a4 a5 "},      // the oldest: the next takes its place
      {"-a5", true, "", "a4 "},
      {"+a6", false, "", "a4 a6 "},
      {"-a6", true, "", "a4 "},       // the newest: one connection again
      {"~a6", false, "", "a4 "},      // gone already
      {"~a4", true, "", ""},          // the last one: the user goes
      {"+a7", false, "", "a7 "},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    evicted.clear();
    const std::string name = st.what + 1;
    if (st.what[0] == '+') entry[name] = ws.store("u", conn(name), &evicted);
    else if (st.what[0] == '-') EXPECT_EQ(ws.removeEntry("u", entry[name]), st.removed);
    else EXPECT_EQ(ws.removeOne("u", named[name].get()), st.removed);
    std::string out;
    for (const auto& c : evicted) out += nameOf[c.get()];
    EXPECT_EQ(out, st.evicted);
    EXPECT_EQ(held(), st.after);
    EXPECT_EQ(ws.size(), *st.after ? 1u : 0u);  // one user, or none
  }
}

TEST_F(DeliveryTest, EveryConnectionOfAUserGetsTheRecordAndTheLockWaitsForAll) {
  RecordingBroker broker;
  ws.setBroker(&broker);
  delivery.setBroker(&broker);
  ws.setPerUser(2);
  spawn(registerConnection(ws, wsMu, "u", recording("A", 30ms)));
  spawn(registerConnection(ws, wsMu, "u", recording("B", 0ms, true)));
  run();
  testing::internal::CaptureStderr();
  deliverTo("u", "1");
  spawn([this]() -> asio::awaitable<void> {
    co_await registerConnection(ws, wsMu, "u", recording("C"));
    events.push_back("C registered");
  });
  run();
  flushConsole();
  const std::string log = testing::internal::GetCapturedStderr();
  // Both written side by side; the call ends, and the registration that
  // pushes A out goes on, once the slower write has ended.
  EXPECT_EQ(events, (std::vector<std::string>{"A begin 1", "B begin 1", "B end 1", "A end 1", "done 1", "A evicted",
                                              "C registered"}));
  EXPECT_EQ(log.substr(20), "Error sending notifncation to websocket server: broken pipe\n");
  events.clear();
  deliverTo("u", "2");
  run();
  EXPECT_EQ(events, (std::vector<std::string>{"B begin 2", "B end 2", "C begin 2", "C end 2", "done 2"}));
  // The broker heard of the user once, and got one copy of each record for
  // the user's connections elsewhere (nobody waits for those).
  EXPECT_EQ(broker.told, (std::vector<std::string>{"held u 1", "copy u 1", "copy u 2"}));
  EXPECT_EQ(counters.total(Count::Delivered), 2u);    // A's first, C's second
  EXPECT_EQ(counters.total(Count::WriteFailed), 2u);  // B's two
  // The last one out releases the user.
  spawn([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await removeRegistryEntry(ws, wsMu, "u", 2));
    EXPECT_EQ(broker.told.size(), 3u);
    EXPECT_TRUE(co_await removeRegistryEntry(ws, wsMu, "u", 3));
  });
  run();
  EXPECT_EQ(broker.told.back(), "released u");
  EXPECT_FALSE(wsMu.locked());
  ws.setBroker(nullptr);
  delivery.setBroker(nullptr);
}

// Receipts: what a publisher learns of each record (one lock, writes held).
TEST_F(DeliveryTest, AReceiptTellsWhereTheRecordWentAndHowItsWritesEnded) {
  spawn(registerConnection(ws, wsMu, "alice", recording("A")));
  spawn(registerConnection(ws, wsMu, "bob", recording("B", 0ms, /*broken=*/true)));
  spawn(registerConnection(ws, wsMu, "dan", recording("D", 20ms)));
  run();
  struct Case {
    const char* user;
    Receipt::Report want;
  };
  const Case cases[] = {
      {"alice", {1, 0, 1, true}},  // written
      {"bob", {1, 0, 0, true}},    // its write failed: ended, not delivered
      {"carol", {0, 0, 0, true}},  // nobody here, no other node
      {"dan", {1, 0, 1, true}},    // a slow write, waited for
  };
  for (const Case& c : cases) {
    auto receipt = std::make_shared<Receipt>(true);
    bool completed = false, done = false;
    receipt->whenComplete([&] { completed = true; });
    Notification n;
    n.MainUID = c.user;
    delivery.deliver(n, io.get_executor(), [&] { done = true; }, receipt);
    run();
    const Receipt::Report r = receipt->report();
    EXPECT_TRUE(done && completed) << c.user;
    EXPECT_EQ(r.localConnections, c.want.localConnections) << c.user;
    EXPECT_EQ(r.nodes, c.want.nodes) << c.user;
    EXPECT_EQ(r.delivered, c.want.delivered) << c.user;
    EXPECT_EQ(r.complete, c.want.complete) << c.user;
  }
}

TEST_F(DeliveryTest, AReceiptForAUserHeldElsewhereIsCompleteOnceEveryNodeHasReported) {
  RecordingBroker broker;
  delivery.setBroker(&broker);
  struct Case {
    const char* what;
    uint32_t subscribers;
    bool selfCounted, awaitNodes;
    uint32_t wantNodes;
    bool completeAtOnce;
  };
  const Case cases[] = {
      {"no node holds the user", 0, false, true, 0, true},
      {"two nodes, reports awaited", 2, false, true, 2, false},
      {"two nodes, no reports asked for", 2, false, false, 2, false},
      {"only this node's own subscription", 1, true, true, 0, true},
      {"this node and one other", 2, true, true, 1, false},
  };
  for (const Case& c : cases) {
    broker.subscribers = c.subscribers;
    broker.selfCounted = c.selfCounted;
    auto receipt = std::make_shared<Receipt>(c.awaitNodes);
    bool completed = false;
    receipt->whenComplete([&] { completed = true; });
    Notification n;
    n.MainUID = "far";
    delivery.deliver(n, io.get_executor(), [] {}, receipt);
    run();
    EXPECT_EQ(receipt->report().nodes, c.wantNodes) << c.what;
    EXPECT_EQ(completed, c.completeAtOnce) << c.what;
    EXPECT_EQ(receipt->report().localConnections, 0u) << c.what;
    EXPECT_EQ(receipt->report().complete, c.completeAtOnce) << c.what;
    // Nobody reports to a publisher that did not ask: never complete.
    if (c.completeAtOnce || !c.awaitNodes) continue;
    // The holders report: one wrote the record, the next did not.
    for (uint32_t i = 0; i < c.wantNodes; ++i) {
      EXPECT_FALSE(completed) << c.what;
      receipt->reported(i == 0 ? 1 : 0, false);
    }
    EXPECT_TRUE(completed) << c.what;
    EXPECT_TRUE(receipt->report().complete) << c.what;
    EXPECT_EQ(receipt->report().delivered, 1u) << c.what;
  }
}

}  // namespace
}  // namespace nr

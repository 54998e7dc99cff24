// The write path with one, two and four I/O threads: deliveries from every
// event loop and from a thread outside them, to connections on every loop.
// Records keep each caller's order with none lost or doubled, a connection
// that closes under queued records writes nothing after its close frame, a
// stuck client holds up nobody else, a drain sends what was queued before its
// close. Built with ThreadSanitizer in CI.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "server/relay_server.h"
#include "tests/websocket/ws_test_client.h"

namespace nr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The record id in a delivered or echoed message.
std::string idIn(const std::string& message) {
  const std::string key = R"("_id":")";
  const size_t at = message.find(key);
  if (at == std::string::npos) return {};
  const size_t from = at + key.size();
  return message.substr(from, message.find('"', from) - from);
}

// Record ids are "<caller>.<seq>": the caller and the number.
std::pair<std::string, int> callerAndSeq(const std::string& id) {
  const size_t dot = id.find('.');
  if (dot == std::string::npos) return {id, -1};
  return {id.substr(0, dot), std::stoi(id.substr(dot + 1))};
}

// Per caller, each record follows the one before it: none lost, doubled or
// out of order. Returns what went wrong, or nothing.
class OrderCheck {
 public:
  std::string see(const std::string& id) {
    auto [caller, seq] = callerAndSeq(id);
    int& last = last_.try_emplace(caller, -1).first->second;
    if (seq != last + 1) return caller + " sent " + std::to_string(seq) + " after " + std::to_string(last);
    last = seq;
    return {};
  }
  int count(const std::string& caller) const {
    auto it = last_.find(caller);
    return it == last_.end() ? 0 : it->second + 1;
  }

 private:
  std::map<std::string, int> last_;
};

class WritePath : public testing::TestWithParam<unsigned> {
 protected:
  void start(RelaySettings s) {
    s.http.port = 0;
    s.grpcPort = 0;
    s.ioThreads = GetParam();
    server_ = std::make_unique<RelayServer>(std::move(s));
    ASSERT_FALSE(server_->start());
  }
  void TearDown() override {
    outside_.clear();  // asks them to stop, and joins them
    if (server_) server_->stop();
    if (other_) other_->stop();
    flushConsole();
  }
  unsigned short port() const { return server_->httpPort(); }
  size_t loops() const { return GetParam(); }

  // Delivers records <caller>.0 … <caller>.<count-1> to the user, each once
  // the one before it is done, from event loop `loop` (or, with loop ==
  // outside, from a thread of its own). details: the record's size.
  static constexpr size_t kOutside = ~size_t{0};
  void callerDelivers(size_t loop, std::string caller, std::string user, int count, size_t details = 10) {
    callerDelivers(loop, count, [this, caller, user, details](int i) {
      return std::pair{server_.get(), record(caller, i, user, details)};
    });
  }
  // The same with record i, and the server it goes to, from recordOf(i).
  using Addressed = std::pair<RelayServer*, Notification>;
  void callerDelivers(size_t loop, int count, std::function<Addressed(int)> recordOf) {
    ++callersRunning_;
    if (loop == kOutside) {
      outside_.emplace_back([this, recordOf, count](std::stop_token stop) {
        for (int i = 0; i < count && !stop.stop_requested(); ++i) {
          auto done = std::make_shared<std::atomic<bool>>(false);
          auto [to, n] = recordOf(i);
          to->deliver(std::move(n), [done] { *done = true; });
          while (!*done && !stop.stop_requested()) std::this_thread::yield();
        }
        --callersRunning_;
      });
      return;
    }
    // Each step holds the chain alive while it runs; the chain refers to
    // itself only weakly, so it goes once the last step has.
    struct Chain {
      std::function<void(int)> step;
    };
    auto chain = std::make_shared<Chain>();
    chain->step = [this, loop, recordOf, count, weak = std::weak_ptr<Chain>(chain)](int i) {
      if (i == count) {
        --callersRunning_;
        return;
      }
      auto [to, n] = recordOf(i);
      to->deliver(std::move(n), [this, loop, self = weak.lock(), i] {
        asio::post(server_->loop(loop), [self, i] { self->step(i + 1); });
      });
    };
    asio::post(server_->loop(loop), [chain] { chain->step(0); });
  }
  // Callers on every loop and one outside them, each sending `count` records
  // to the user; returns the callers' names.
  std::vector<std::string> callersEverywhere(const std::string& user, int count, size_t details = 10,
                                            const std::string& tag = "") {
    std::vector<std::string> names;
    for (size_t l = 0; l <= loops(); ++l) {
      names.push_back(user + tag + "-from-" + (l == loops() ? "outside" : std::to_string(l)));
      callerDelivers(l == loops() ? kOutside : l, names.back(), user, count, details);
    }
    return names;
  }
  void waitForCallers() {
    const auto deadline = Clock::now() + 60s;
    while (callersRunning_ > 0 && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
    for (auto& t : outside_) t.join();
    outside_.clear();
    ASSERT_EQ(callersRunning_.load(), 0) << "deliveries did not end";
  }
  static Notification record(const std::string& caller, int seq, const std::string& user, size_t details) {
    Notification n;
    n.ID = caller + "." + std::to_string(seq);
    n.MainUID = user;
    n.Details = std::string(details, 'x');
    return n;
  }
  // Waits until n users are registered (a client has its 101 before its
  // connection registers).
  void waitForUsers(size_t n) {
    const auto deadline = Clock::now() + 20s;
    while (server_->registeredUsers() != n && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(server_->registeredUsers(), n);
  }
  // Waits until only `open` WebSocket connections remain.
  void waitForOpen(uint64_t open) {
    const Counters& c = server_->counters();
    const auto deadline = Clock::now() + 20s;
    while (c.open(Count::WsOpened, Count::WsClosed) != open && Clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(c.open(Count::WsOpened, Count::WsClosed), open);
  }
  // A count reaches its value a moment after the bytes it counts have gone
  // out: waits for it (or 20 s), then compares.
  template <typename F>
  void expectCount(F count, uint64_t expected, const char* what) {
    const auto deadline = Clock::now() + 20s;
    while (count() != expected && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(count(), expected) << what;
  }
  uint64_t delivered() const { return server_->counters().total(Count::Delivered); }
  uint64_t outcomes() const {
    const Counters& c = server_->counters();
    return c.total(Count::Delivered) + c.total(Count::WriteFailed) + c.total(Count::NotConnected);
  }

  std::unique_ptr<RelayServer> server_;
  std::unique_ptr<RelayServer> other_;  // a second server, for tests that need one
  std::atomic<int> callersRunning_{0};
  std::vector<std::jthread> outside_;
};

// Records for one user from callers on every loop arrive in each caller's
// order, none lost or doubled, also when records of several frames and the
// client's own echoes share the connection.
TEST_P(WritePath, EachCallersRecordsArriveInOrderNoneLostOrDoubled) {
  start({});
  constexpr int kRecords = 150;
  WsTestClient a(port(), "a"), b(port(), "b");
  ASSERT_TRUE(a.ok() && b.ok());
  waitForUsers(2);
  // Echoes of a record of several frames go out between the deliveries.
  std::jthread echoes([&] {
    for (int i = 0; i < 40; ++i)
      a.sendText(R"({"_id":"echo.)" + std::to_string(i) + R"(","details":")" + std::string(3000, 'e') + R"("})");
  });
  auto toA = callersEverywhere("a", kRecords);
  auto toA2 = callersEverywhere("a", kRecords / 3, 2500, "-large");  // several frames each
  auto toB = callersEverywhere("b", kRecords);

  OrderCheck seenA, seenB;
  const int expectA = static_cast<int>(toA.size()) * kRecords + static_cast<int>(toA2.size()) * (kRecords / 3) + 40;
  for (int got = 0; got < expectA; ++got) {
    WsTestClient::Message m = a.read();
    ASSERT_EQ(m.opcode, 1) << "after " << got << " messages: " << m.payload;
    const std::string id = idIn(m.payload);
    ASSERT_EQ(seenA.see(id), "") << id;
  }
  for (int got = 0; got < static_cast<int>(toB.size()) * kRecords; ++got) {
    WsTestClient::Message m = b.read();
    ASSERT_EQ(m.opcode, 1) << "after " << got << " messages";
    ASSERT_EQ(seenB.see(idIn(m.payload)), "");
  }
  echoes.join();
  waitForCallers();
  for (const auto& c : toA) EXPECT_EQ(seenA.count(c), kRecords) << c;
  for (const auto& c : toA2) EXPECT_EQ(seenA.count(c), kRecords / 3) << c;
  for (const auto& c : toB) EXPECT_EQ(seenB.count(c), kRecords) << c;
  EXPECT_EQ(seenA.count("echo"), 40);
  expectCount([&] { return delivered(); }, static_cast<uint64_t>(expectA - 40) + toB.size() * kRecords, "delivered");
}

// A client closes while records from every loop wait in its queue: its
// close frame comes last, nothing after it, every record is counted once
// (written whole, or failed), and another user's records meanwhile flow.
TEST_P(WritePath, ConnectionClosingUnderQueuedRecordsWritesNothingAfterItsClose) {
  RelaySettings s;
  s.http.ws.sendQueueBytes = 64 << 20;
  start(std::move(s));
  WsTestClient z(port(), "z", 4096), other(port(), "other");
  ASSERT_TRUE(z.ok() && other.ok());
  waitForUsers(2);
  constexpr int kLarge = 12, kSmall = 60;
  auto toZ = callersEverywhere("z", kLarge, 64 * 1024);
  auto toOther = callersEverywhere("other", kSmall);
  OrderCheck seen;
  for (size_t got = 0; got < toOther.size() * kSmall; ++got) {
    WsTestClient::Message m = other.read();
    ASSERT_EQ(m.opcode, 1) << "the other user waited behind the stuck one";
    ASSERT_EQ(seen.see(idIn(m.payload)), "");
  }
  waitForCallers();  // every delivery has its place: written, queued or failed

  z.sendClose();
  OrderCheck zSeen;
  int whole = 0;
  WsTestClient::Message m;
  while ((m = z.read()).opcode == 1) {
    ASSERT_EQ(zSeen.see(idIn(m.payload)), "");
    ++whole;
  }
  ASSERT_EQ(m.opcode, 8) << "no close frame";
  EXPECT_EQ(z.read().opcode, -1) << "something came after the close frame";
  waitForOpen(1);
  const Counters& c = server_->counters();
  const uint64_t total = toZ.size() * kLarge + toOther.size() * kSmall;
  expectCount([&] { return outcomes(); }, total, "outcomes");
  EXPECT_EQ(c.total(Count::NotConnected), 0u);
  EXPECT_EQ(delivered(), static_cast<uint64_t>(whole) + toOther.size() * kSmall);
}

// A client that reads nothing on one loop holds up no delivery to anyone
// else, on its loop or another; its own records end as written or failed.
TEST_P(WritePath, StuckClientHoldsUpNobodyElse) {
  start({});
  auto stuck = std::make_unique<WsTestClient>(port(), "stuck", 4096);
  ASSERT_TRUE(stuck->ok());
  std::vector<std::unique_ptr<WsTestClient>> free;
  for (int i = 0; i < 4; ++i) {
    free.push_back(std::make_unique<WsTestClient>(port(), "free" + std::to_string(i)));
    ASSERT_TRUE(free.back()->ok());
  }
  waitForUsers(5);
  constexpr int kStuck = 24, kFree = 80;
  auto toStuck = callersEverywhere("stuck", kStuck, 64 * 1024);
  size_t callersPerUser = 0;
  for (int i = 0; i < 4; ++i) callersPerUser = callersEverywhere("free" + std::to_string(i), kFree).size();
  for (auto& f : free) {
    OrderCheck seen;
    for (size_t got = 0; got < callersPerUser * kFree; ++got) {
      WsTestClient::Message m = f->read();
      ASSERT_EQ(m.opcode, 1) << "a free client waited: " << got << " records came";
      ASSERT_EQ(seen.see(idIn(m.payload)), "");
    }
  }
  waitForCallers();
  stuck.reset();
  waitForOpen(4);
  expectCount([&] { return outcomes(); }, toStuck.size() * kStuck + 4 * callersPerUser * kFree, "outcomes");
}

// A drain sends the records queued before it, whole and in order, then its
// close frame (1001).
TEST_P(WritePath, DrainSendsQueuedRecordsBeforeItsClose) {
  RelaySettings s;
  s.http.ws.sendQueueBytes = 64 << 20;
  s.drainTime = 30s;
  start(std::move(s));
  WsTestClient d(port(), "d", 4096);
  ASSERT_TRUE(d.ok());
  waitForUsers(1);
  // Records of a few frames: several go out in one send, and the socket
  // takes part of such a send many times over.
  constexpr int kRecords = 300;
  auto callers = callersEverywhere("d", kRecords, 3 * 1024);
  waitForCallers();
  server_->drain();
  d.slow = true;
  OrderCheck seen;
  for (size_t got = 0; got < callers.size() * kRecords; ++got) {
    WsTestClient::Message m = d.read();
    ASSERT_EQ(m.opcode, 1) << "after " << got << " records";
    ASSERT_EQ(seen.see(idIn(m.payload)), "");
  }
  WsTestClient::Message close = d.read();
  ASSERT_EQ(close.opcode, 8);
  ASSERT_GE(close.payload.size(), 2u);
  EXPECT_EQ(static_cast<uint8_t>(close.payload[0]) << 8 | static_cast<uint8_t>(close.payload[1]), 1001);
  EXPECT_EQ(d.cutMessages, 0);
  d.sendClose();
  server_->wait();
  expectCount([&] { return delivered(); }, callers.size() * kRecords, "delivered");
}

// Pings from a client that reads slowly, while records from every loop are
// cut short by its small window: every pong goes between frames, never
// inside the frame whose rest waits (the client's reader would find a frame
// out of place, or records lost). The rest of a cut send is always the
// next bytes written; TLS relies on that too (the bytes it owes).
TEST_P(WritePath, PongsNeverLandInsideARecordCutShort) {
  RelaySettings s;
  s.http.ws.sendQueueBytes = 64 << 20;  // room for every record: the slow reader is not cut off
  start(s);
  WsTestClient c(port(), "pinged", 4096);
  ASSERT_TRUE(c.ok());
  waitForUsers(1);
  std::atomic<bool> reading{true};
  std::thread pinger([&] {
    while (reading) {
      c.sendFrame(9, "p");
      std::this_thread::sleep_for(200us);
    }
  });
  constexpr int kRecords = 150;
  auto callers = callersEverywhere("pinged", kRecords, 6000);
  OrderCheck seen;
  std::string fault;
  for (size_t got = 0; got < callers.size() * kRecords && fault.empty(); ++got) {
    WsTestClient::Message m = c.read();
    if (m.opcode != 1) fault = "message " + std::to_string(got) + " has opcode " + std::to_string(m.opcode) + ": " + m.payload;
    else fault = seen.see(idIn(m.payload));
    if (got % 64 == 0) std::this_thread::sleep_for(1ms);  // a slow reader
  }
  reading = false;
  pinger.join();
  waitForCallers();
  EXPECT_EQ(fault, "");
}

// Many records for one user handed over in one handler on every loop, and
// from a thread outside them meanwhile: on the connection's own loop they
// are sent together after the handler, from elsewhere they wait in its
// queue. Whatever the sizes (small records, records of several frames,
// records too large to be held back, more bytes or records than are held
// back at once), however little the client's window takes at a time, and
// with two connections of the user, each caller's records arrive whole and
// in their order on every connection, none lost or doubled, and each is
// counted once. A client cut off as a slow consumer by a small send queue
// has every record counted once, as written or failed.
TEST_P(WritePath, RecordsHandedOverTogetherArriveWholeAndInOrder) {
  struct Case {
    const char* name;
    int records;                // from each caller
    std::vector<size_t> sizes;  // the details' sizes, in turn
    int window;                 // the client's receive buffer (0: the system's)
    bool slowReader;
    uint64_t sendQueueBytes;    // room for what every caller hands over at once, but in the last case
    size_t connections = 1;     // of the user
  };
  const Case cases[] = {
      {"small records", 400, {60}, 0, false, 64 << 20},
      {"more records than are held back at once", 1500, {20}, 0, false, 64 << 20},
      {"records of several frames, more than the socket holds", 2000, {3000}, 4096, false, 64 << 20},
      {"records too large to be held back among small ones", 240, {40, 6000, 100, 100, 9000}, 4096, true, 64 << 20},
      {"two connections, more than is held back at once", 1000, {3000, 20}, 4096, false, 64 << 20, 2},
      {"a reader that stops, a small send queue", 2000, {3000}, 4096, false, 64 << 10},  // more than the socket holds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelaySettings s;
    s.http.ws.sendQueueBytes = c.sendQueueBytes;
    if (c.connections > 1) s.http.ws.userConnections = c.connections;
    start(std::move(s));
    const bool stops = c.sendQueueBytes == (64 << 10);
    std::vector<std::unique_ptr<WsTestClient>> clients;
    for (size_t i = 0; i < c.connections; ++i) {
      clients.push_back(std::make_unique<WsTestClient>(port(), "t", c.window, stops ? 2 : 10));
      ASSERT_TRUE(clients.back()->ok());
      clients.back()->slow = c.slowReader;
    }
    const Counters& counters = server_->counters();
    expectCount([&] { return counters.open(Count::WsOpened, Count::WsClosed); }, c.connections, "registered");
    waitForUsers(1);
    // The callers hold what they use: a failed assertion returns while
    // they may still run.
    auto answered = std::make_shared<std::atomic<int>>(0);
    auto deliverAll = [this, c, answered](const std::string& caller) {
      for (int i = 0; i < c.records; ++i)
        server_->deliver(record(caller, i, "t", c.sizes[i % c.sizes.size()]), [answered] { ++*answered; });
    };
    for (size_t l = 0; l < loops(); ++l)
      asio::post(server_->loop(l), [deliverAll, l] { deliverAll("loop" + std::to_string(l)); });
    std::jthread outside([deliverAll] { deliverAll("outside"); });
    const int calls = c.records * static_cast<int>(loops() + 1);
    const uint64_t writes = static_cast<uint64_t>(calls) * c.connections;
    if (stops) {
      // It reads nothing until the server has given up on it.
      expectCount([&] { return counters.total(Count::WsClosedSlowConsumer); }, 1, "cut off");
      OrderCheck seen;
      WsTestClient::Message m;
      while ((m = clients[0]->read()).opcode == 1) ASSERT_EQ(seen.see(idIn(m.payload)), "");
    } else {
      for (auto& client : clients) {
        OrderCheck seen;
        for (int got = 0; got < calls; ++got) {
          WsTestClient::Message m = client->read();
          ASSERT_EQ(m.opcode, 1) << "after " << got << " records";
          ASSERT_EQ(seen.see(idIn(m.payload)), "") << "after " << got << " records";
        }
        for (size_t l = 0; l < loops(); ++l) EXPECT_EQ(seen.count("loop" + std::to_string(l)), c.records);
        EXPECT_EQ(seen.count("outside"), c.records);
      }
      expectCount([&] { return delivered(); }, writes, "delivered");
    }
    outside.join();
    expectCount([&] { return static_cast<uint64_t>(answered->load()); }, static_cast<uint64_t>(calls), "answered");
    expectCount([&] { return outcomes(); }, writes, "outcomes");
    clients.clear();
    waitForOpen(0);
    server_->stop();
    server_.reset();
  }
}

// The same threads deliver records for a user with two connections on one
// server and for a user with one connection on another, one after the
// other, of sizes that change from record to record (a record for several
// connections is one buffer they share, one for a single connection a copy
// of its own): each connection gets exactly its own user's records, whole,
// in order and with their own details, whatever record went through the
// queue before it.
TEST_P(WritePath, RecordsForOneConnectionAndForSeveralNeverMix) {
  RelaySettings s;
  s.http.ws.userConnections = 2;
  start(std::move(s));
  RelaySettings single;
  single.http.port = 0;
  single.grpcPort = 0;
  single.ioThreads = GetParam();
  other_ = std::make_unique<RelayServer>(std::move(single));
  RelayServer& other = *other_;
  ASSERT_FALSE(other.start());
  WsTestClient one(other.httpPort(), "one"), pairA(port(), "pair"), pairB(port(), "pair");
  ASSERT_TRUE(one.ok() && pairA.ok() && pairB.ok());
  waitForUsers(1);
  const auto deadline = Clock::now() + 20s;
  while (other.registeredUsers() != 1 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(other.registeredUsers(), 1u);
  waitForOpen(2);
  constexpr int kRecords = 600;  // from each caller, every other one to each user
  const std::vector<size_t> sizes = {10, 700, 3000, 40, 2100, 5};
  auto sizeOf = [sizes](int i) { return sizes[(i / 2) % sizes.size()] + static_cast<size_t>(i % 7); };
  std::vector<std::string> callers;
  for (size_t l = 0; l <= loops(); ++l) {
    callers.push_back(l == loops() ? "outside" : "loop" + std::to_string(l));
    callerDelivers(l == loops() ? kOutside : l, kRecords, [this, &other, caller = callers.back(), sizeOf](int i) {
      return i % 2 ? Addressed{server_.get(), record(caller, i, "pair", sizeOf(i))}
                   : Addressed{&other, record(caller, i, "one", sizeOf(i))};
    });
  }
  // Each user sees every other record of each caller.
  auto readAll = [&](WsTestClient& client, int parity) {
    std::map<std::string, int> next;
    const int expected = static_cast<int>(callers.size()) * kRecords / 2;
    for (int got = 0; got < expected; ++got) {
      WsTestClient::Message m = client.read();
      ASSERT_EQ(m.opcode, 1) << "after " << got << " records";
      auto [caller, seq] = callerAndSeq(idIn(m.payload));
      int& want = next.try_emplace(caller, parity).first->second;
      ASSERT_EQ(seq, want) << caller << " after " << got << " records";
      const std::string details = R"("details":")" + std::string(sizeOf(seq), 'x') + '"';
      ASSERT_NE(m.payload.find(details), std::string::npos) << caller << "." << seq << ": " << m.payload.substr(0, 80);
      want += 2;
    }
    for (const auto& c : callers) EXPECT_EQ(next[c], parity + kRecords) << c;
  };
  {
    // All three read at once: none of them falls behind as a slow consumer.
    std::jthread a([&] { readAll(one, 0); }), b([&] { readAll(pairA, 1); }), c([&] { readAll(pairB, 1); });
  }
  waitForCallers();
  const uint64_t half = static_cast<uint64_t>(callers.size()) * kRecords / 2;
  expectCount([&] { return delivered(); }, 2 * half, "delivered here");
  expectCount([&] { return other.counters().total(Count::Delivered); }, half, "delivered there");
}

// A record that cannot be encoded fails whatever its write does: it is
// counted (and logged) before the caller hears back, also when its write is
// for a busy loop to do later. Its empty message still goes out.
TEST_P(WritePath, RecordThatCannotBeEncodedFailsBeforeTheCallerHearsBack) {
  start({});
  WsTestClient c(port(), "far");
  ASSERT_TRUE(c.ok());
  waitForUsers(1);
  // Every loop busy: the connection's writer cannot run meanwhile.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (size_t l = 0; l < loops(); ++l) asio::post(server_->loop(l), [released] { released.wait(); });
  Notification n = record("far", 0, "far", 10);
  n.CraetedAt.unixSeconds = 400000000000;  // beyond year 9999
  std::promise<uint64_t> failedWhenAnswered;
  server_->deliver(n, [&] { failedWhenAnswered.set_value(server_->counters().total(Count::WriteFailed)); });
  release.set_value();
  EXPECT_EQ(failedWhenAnswered.get_future().get(), 1u);
  WsTestClient::Message m = c.read();
  EXPECT_EQ(m.opcode, 1);
  EXPECT_EQ(m.payload, "");
  EXPECT_EQ(server_->counters().total(Count::WriteFailed), 1u);
  EXPECT_EQ(delivered(), 0u);
}

INSTANTIATE_TEST_SUITE_P(IoThreads, WritePath, testing::Values(1u, 2u, 4u),
                         [](const testing::TestParamInfo<unsigned>& p) { return std::to_string(p.param); });

}  // namespace
}  // namespace nr

// A Redis Cluster's pieces, socket-free: key slots as Redis computes them,
// the slot table and redirections as Redis answers them, the seeds'
// setting, and a primary's subscriptions fed with sharded RESP as a
// primary sends it, slot moves included.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "broker/membership.h"
#include "broker/redis_url.h"
#include "broker/resp.h"
#include "broker/slots.h"
#include "broker/topology.h"
#include "resp_bytes.h"

namespace nr::broker {
namespace {

// Every name's slot as redis-server 7.0.15 answered CLUSTER KEYSLOT.
TEST(KeySlot, AgreesWithRedis) {
  const std::pair<const char*, uint16_t> cases[] = {
      {"", 0},
      {"a", 15495},
      {"123456789", 12739},  // CRC16/XMODEM's check value, 0x31C3
      {"notify-relay:u:alice", 12975},
      {"{user1000}.following", 3443},  // a hash tag: only "user1000" counts
      {"{user1000}.followers", 3443},
      {"foo{}{bar}", 8363},     // an empty first tag: the whole name
      {"foo{{bar}}zap", 4015},  // the tag is "{bar"
      {"foo{bar}{zap}", 5061},  // the first tag only
      {"{", 4092},
      {"}", 12090},
      {"a{b", 13340},  // never closed: the whole name
      {"{}", 15257},
      {"}{a}", 15495},  // '}' before any '{' is content; the tag is "a"
      {"notify-relay:u:{x}y", 16287},
  };
  for (const auto& [name, slot] : cases) EXPECT_EQ(keySlot(name), slot) << '"' << name << '"';
}

TEST(KeySlot, EverySlotHasATagThatLandsInIt) {
  for (unsigned slot = 0; slot < kSlots; ++slot) {
    const std::string tag = tagForSlot(static_cast<uint16_t>(slot));
    ASSERT_LT(std::stoul(tag), 200000u) << slot;
    ASSERT_EQ(keySlot("{" + tag + "}notify-relay:nodes"), slot);
    // Whatever the prefix holds, braces included: the first tag wins.
    ASSERT_EQ(keySlot("{" + tag + "}p{x}:nodes"), slot);
  }
}

// RESP as a cluster node sends it.
std::string integer(long long n) { return ":" + std::to_string(n) + "\r\n"; }
Reply read(const std::string& bytes) {
  RespReader r;
  EXPECT_TRUE(r.feed(bytes.data(), bytes.size()));
  Reply x = r.next();
  EXPECT_TRUE(x) << bytes;
  return x;
}
std::string range(int from, int to, std::string_view host, int port, bool replica = true) {
  std::string node = "*3\r\n" + bulk(host) + integer(port) + bulk("id");
  return "*" + std::to_string(replica ? 4 : 3) + "\r\n" + integer(from) + integer(to) + node +
         (replica ? "*3\r\n" + bulk(host) + integer(port + 3) + bulk("r") : "");
}

TEST(ClusterSlots, ReadsTheTableAndAnEmptyHostIsTheNodeAsked) {
  RedisAddress asked;
  asked.host = "10.0.0.9";
  asked.port = 7000;
  asked.password = "pw";
  const std::string table = "*4\r\n" + range(0, 5460, "127.0.0.1", 7001) + range(5461, 10922, "", 7002) +
                            range(10923, 16382, "127.0.0.1", 7003, false) + range(16383, 16383, "127.0.0.1", 7001);
  Topology t;
  ASSERT_TRUE(parseClusterSlots(*read(table), asked, t));
  ASSERT_EQ(t.primaries.size(), 3u);
  EXPECT_EQ(t.primaries[0].shown(), "127.0.0.1:7001");
  EXPECT_EQ(t.primaries[1].shown(), "10.0.0.9:7002");
  EXPECT_EQ(t.primaries[1].password, "pw");
  EXPECT_EQ(t.owner[0], 0);
  EXPECT_EQ(t.owner[5460], 0);
  EXPECT_EQ(t.owner[5461], 1);
  EXPECT_EQ(t.owner[16382], 2);
  EXPECT_EQ(t.owner[16383], 0);  // one primary, two ranges
  EXPECT_EQ(t.slotsKnown(), 16384u);

  // A slot in no range has no owner.
  ASSERT_TRUE(parseClusterSlots(*read("*1\r\n" + range(0, 99, "h", 1)), asked, t));
  EXPECT_EQ(t.slotsKnown(), 100u);
  EXPECT_EQ(t.owner[100], Topology::kNobody);
  ASSERT_TRUE(parseClusterSlots(*read("*0\r\n"), asked, t));
  EXPECT_EQ(t.slotsKnown(), 0u);
}

TEST(ClusterSlots, RefusesWhatIsNotATable) {
  RedisAddress asked;
  const std::string bad[] = {
      "-ERR This instance has cluster support disabled\r\n",
      "+OK\r\n",
      "*1\r\n" + range(0, 16384, "h", 1),  // past the last slot
      "*1\r\n" + range(-1, 5, "h", 1),
      "*1\r\n" + range(9, 5, "h", 1),  // backwards
      "*1\r\n" + range(0, 5, "h", 0),  // no port
      "*1\r\n" + range(0, 5, "h", 65536),
      "*1\r\n*2\r\n" + integer(0) + integer(5),                        // no primary
      "*1\r\n*3\r\n" + integer(0) + integer(5) + bulk("h"),            // primary not an array
      "*1\r\n*3\r\n" + integer(0) + bulk("5") + "*2\r\n" + bulk("h") + integer(1),  // end not a number
  };
  for (const std::string& b : bad) {
    Topology t;
    t.owner[0] = 3;
    EXPECT_FALSE(parseClusterSlots(*read(b), asked, t)) << b;
    EXPECT_EQ(t.owner[0], 3) << "left as it was";
  }
}

TEST(Redirect, ReadsMovedAndAskOnly) {
  uint16_t slot = 0;
  RedisAddress to;
  ASSERT_TRUE(parseRedirect("MOVED 12975 127.0.0.1:7003", slot, to));
  EXPECT_EQ(slot, 12975);
  EXPECT_EQ(to.shown(), "127.0.0.1:7003");
  ASSERT_TRUE(parseRedirect("ASK 0 [::1]:6380", slot, to));
  EXPECT_EQ(slot, 0);
  EXPECT_EQ(to.host, "::1");
  ASSERT_TRUE(parseRedirect("MOVED 3 :6380", slot, to));  // the endpoint unknown to the node
  EXPECT_EQ(to.host, "");
  for (const char* e : {"CROSSSLOT Keys in request don't hash to the same slot", "MOVED", "MOVED 16384 h:1",
                        "MOVED x h:1", "MOVED 1 h", "MOVED 1 h:0", "TRYAGAIN", "ERR unknown", "moved 1 h:1"})
    EXPECT_FALSE(parseRedirect(e, slot, to)) << e;
}

TEST(RedisClusterUrl, ReadsSeedsAndCredentials) {
  RedisAddress cred;
  std::vector<RedisAddress> seeds;
  ASSERT_FALSE(parseRedisClusterUrl("redis://relay:p%40ss,w@10.0.0.1:7000,10.0.0.2:7001,[::1]:7002", cred, seeds));
  EXPECT_EQ(cred.user, "relay");
  EXPECT_EQ(cred.password, "p@ss,w");  // a comma before the '@' is the password's
  ASSERT_EQ(seeds.size(), 3u);
  EXPECT_EQ(seeds[0].shown(), "10.0.0.1:7000");
  EXPECT_EQ(seeds[1].shown(), "10.0.0.2:7001");
  EXPECT_EQ(seeds[2].shown(), "[::1]:7002");
  for (const RedisAddress& s : seeds) EXPECT_TRUE(s.password.empty());
  // The credentials end at the last '@', commas and all.
  ASSERT_FALSE(parseRedisClusterUrl("redis://h:1,:pw@h:2", cred, seeds));
  EXPECT_EQ(cred.password, "1,:pw");
  ASSERT_EQ(seeds.size(), 1u);
  ASSERT_FALSE(parseRedisClusterUrl("redis://h", cred, seeds));
  EXPECT_EQ(seeds.size(), 1u);
  EXPECT_EQ(seeds[0].port, 6379);
  EXPECT_TRUE(cred.password.empty());

  const char* bad[] = {"", "http://h:1", "redis://", "redis://:topsecret@", "redis://:topsecret@h:1,",
                       "redis://h:1,,h:2", "redis://h:1,h:0", "redis://:topsecret@h:1/2", "redis://h:1,h:2/3",
                       "rediss://:topsecret@h:1"};
  for (const char* url : bad) {
    SCOPED_TRACE(url);
    const Error e = parseRedisClusterUrl(url, cred, seeds);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text().rfind("REDIS_CLUSTER: ", 0), 0u) << e.text();
    EXPECT_EQ(e.text().find("topsecret"), std::string::npos) << e.text();
  }
}

// ---------------------------------------------------------------- a primary

struct Seen : Membership::Actions {
  std::vector<std::string> announced, unplacedUsers, delivered;
  int ownLost = 0, heartbeats = 0;
  void announce(std::string_view u) override { announced.emplace_back(u); }
  void deliver(std::string_view u, const Envelope& e) override { delivered.push_back(std::string(u) + "=" + std::string(e.record)); }
  void drop(std::string_view, uint64_t) override {}
  void heartbeat() override { ++heartbeats; }
  void malformed(std::string_view) override {}
  void resubscribed(size_t) override {}
  void rejected(Rejection) override {}
  void unplaced(std::string_view u) override { unplacedUsers.emplace_back(u); }
  void ownChannelLost() override { ++ownLost; }
};

class ShardTest : public ::testing::Test {
 protected:
  Seen seen;
  Membership m{"p:", "self", seen};
  long long count = 0;
  const std::string nodes = "{0}p:nodes";

  void SetUp() override {
    m.setSharded(true);
    m.setNodeChannel(nodes);
    m.linkUp();
    auto cmds = take();
    ASSERT_EQ(cmds, (std::vector<std::vector<std::string>>{{"SSUBSCRIBE", nodes}}));
    confirmAll(cmds);
  }
  std::vector<std::vector<std::string>> take() {
    std::string out;
    m.takeCommands(out);
    return commands(out);
  }
  bool feed(const std::string& bytes) {
    RespReader r;
    if (!r.feed(bytes.data(), bytes.size())) return false;
    bool ok = true;
    while (Reply x = r.next()) ok = (x->type == REDIS_REPLY_ERROR ? m.onError(replyText(*x)) : m.onReply(*x)) && ok;
    return ok;
  }
  void confirmAll(const std::vector<std::vector<std::string>>& cmds) {
    std::string bytes;
    for (const auto& c : cmds)
      for (size_t i = 1; i < c.size(); ++i) {
        const bool sub = c[0] == "SSUBSCRIBE";
        count += sub ? 1 : -1;
        bytes += confirm(sub ? "ssubscribe" : "sunsubscribe", c[i], count);
      }
    ASSERT_TRUE(feed(bytes));
  }
};

TEST_F(ShardTest, EveryCommandHoldsOneSlotAndTheChannelsUnconfirmedAreBounded) {
  for (int i = 0; i < 5000; ++i) m.held("user" + std::to_string(i), static_cast<uint64_t>(i + 1));
  m.held("{a}1", 1);
  m.held("{a}2", 2);  // "p:u:{a}1" and "p:u:{a}2" share the slot of "a"
  std::set<std::string> subscribed;
  bool together = false;
  for (auto cmds = take(); !cmds.empty(); cmds = take()) {
    size_t open = 0;
    for (const auto& c : cmds) {
      ASSERT_EQ(c[0], "SSUBSCRIBE");
      std::set<uint16_t> slots;
      for (size_t i = 1; i < c.size(); ++i) slots.insert(keySlot(c[i])), subscribed.insert(c[i]);
      EXPECT_EQ(slots.size(), 1u) << "a command across slots";
      together = together || (c.size() == 3 && c[1].find("{a}") != std::string::npos);
      open += c.size() - 1;
    }
    EXPECT_LE(open, Membership::kChunk * Membership::kCommands);
    EXPECT_TRUE(take().empty()) << "more sent before the primary confirmed";
    confirmAll(cmds);
  }
  EXPECT_EQ(subscribed.size(), 5002u);
  EXPECT_TRUE(together) << "channels of one slot in one command";
  EXPECT_EQ(seen.announced.size(), 5002u);
  EXPECT_EQ(m.subscriptions(), 5002u);
}

TEST_F(ShardTest, AChannelRedisUnsubscribesOnItsOwnLeavesTheUserWaitingUnsubscribed) {
  m.held("u", 1);
  m.held("v", 2);
  confirmAll(take());
  ASSERT_TRUE(m.subscribed("u"));
  // The slot of u moved: the primary says so channel by channel.
  ASSERT_TRUE(feed(confirm("sunsubscribe", "p:u:u", --count)));
  EXPECT_EQ(seen.unplacedUsers, std::vector<std::string>{"u"});
  EXPECT_FALSE(m.subscribed("u"));
  EXPECT_TRUE(m.subscribed("v"));
  EXPECT_TRUE(take().empty()) << "nothing sent on its own";
  // Asked to try again (the table still says this primary): subscribed again.
  m.retry();
  EXPECT_EQ(take(), (std::vector<std::vector<std::string>>{{"SSUBSCRIBE", "p:u:u"}}));
  // An unsubscribe of a channel nobody here holds is nothing.
  EXPECT_TRUE(feed(confirm("sunsubscribe", "p:u:gone", 0)));
  // The node's own channel lost: told, so that the link can start again.
  EXPECT_TRUE(feed(confirm("sunsubscribe", nodes, 0)));
  EXPECT_EQ(seen.ownLost, 1);
}

TEST_F(ShardTest, ARedirectionAnswersItsCommandWhole) {
  m.held("u", 1);
  auto first = take();
  ASSERT_EQ(first.size(), 1u);
  const uint16_t slot = keySlot("p:u:u");
  ASSERT_TRUE(feed("-MOVED " + std::to_string(slot) + " 127.0.0.1:7002\r\n"));
  EXPECT_EQ(seen.unplacedUsers, std::vector<std::string>{"u"});
  EXPECT_FALSE(m.subscribed("u"));
  EXPECT_TRUE(seen.announced.empty());
  // A redirection of another slot answers an earlier command, whose
  // unsubscribe the primary made on its own: nothing else changes.
  m.retry();
  auto again = take();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(feed("-MOVED " + std::to_string((slot + 1) % kSlots) + " 127.0.0.1:7002\r\n"));
  confirmAll(again);
  EXPECT_TRUE(m.subscribed("u"));
  EXPECT_EQ(seen.announced, std::vector<std::string>{"u"});
  // Other errors, or one answering nothing, end the connection.
  EXPECT_FALSE(feed("-ERR unknown command\r\n"));
  EXPECT_FALSE(feed("-MOVED 1 h:1\r\n"));
  // Unsharded kinds do not belong here.
  EXPECT_FALSE(feed(confirm("subscribe", "p:u:u", 1)));
}

TEST_F(ShardTest, UsersMovedOutGoWithTheirEntriesAndLateAnswersAreTakenQuietly) {
  m.held("stay", 1);
  m.held("go", 2);
  m.held("late", 3);
  // The answers up to late's command come before the users move; late's
  // (and any after it) come after.
  std::string before, after;
  bool lateSent = false;
  for (const auto& c : take())
    for (size_t i = 1; i < c.size(); ++i) {
      lateSent = lateSent || c[i] == "p:u:late";
      (lateSent ? after : before) += confirm("ssubscribe", c[i], ++count);
    }
  std::vector<std::pair<std::string, uint64_t>> moved;
  ASSERT_TRUE(feed(before));
  m.moveOut([](std::string_view u) { return u != "stay"; },
            [&](std::string_view u, uint64_t entry) { moved.emplace_back(u, entry); });
  std::sort(moved.begin(), moved.end());
  EXPECT_EQ(moved, (std::vector<std::pair<std::string, uint64_t>>{{"go", 2}, {"late", 3}}));
  EXPECT_TRUE(take().empty()) << "no command for users moved out";
  ASSERT_TRUE(feed(after));
  EXPECT_FALSE(m.subscribed("go"));
  EXPECT_FALSE(m.subscribed("late"));
  EXPECT_TRUE(m.subscribed("stay"));
  // Redis's own unsubscribes of them come later still: nothing.
  EXPECT_TRUE(feed(confirm("sunsubscribe", "p:u:go", 0)));
  EXPECT_TRUE(seen.unplacedUsers.empty());
  // Records for users that left are not delivered here.
  ASSERT_TRUE(feed("*3\r\n" + bulk("smessage") + bulk("p:u:go") + bulk("nr1 R backend\n{}")));
  ASSERT_TRUE(feed("*3\r\n" + bulk("smessage") + bulk("p:u:stay") + bulk("nr1 R backend\n{}")));
  EXPECT_EQ(seen.delivered, std::vector<std::string>{"stay={}"});
}

}  // namespace
}  // namespace nr::broker

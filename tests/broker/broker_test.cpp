// The broker's socket-free parts: the Redis URL, the messages nodes
// exchange, and the subscription state fed with RESP bytes as Redis sends
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "broker/envelope.h"
#include "broker/membership.h"
#include "broker/redis_url.h"
#include "broker/resp.h"
#include "resp_bytes.h"

namespace nr::broker {
namespace {

// A port left out becomes 6379 and a database left out becomes 0. A user part with no colon is the
// password, so "s3cret@h" gives an empty user. Percent escapes are decoded after the split, so
// "p%40ss%3Aw" becomes "p@ss:w", and the last '@' ends the user part: "u:a@b@h" has the password
// "a@b". An IPv6 host loses its brackets.
TEST(RedisUrl, Parses) {
  struct Case {
    const char* url;
    const char* host;
    unsigned short port;
    const char* user;
    const char* password;
    unsigned db;
  } cases[] = {
      {"redis://localhost", "localhost", 6379, "", "", 0},
      {"redis://127.0.0.1:7000", "127.0.0.1", 7000, "", "", 0},
      {"redis://h:7000/3", "h", 7000, "", "", 3},
      {"redis://h/", "h", 6379, "", "", 0},
      {"redis://:s3cret@h", "h", 6379, "", "s3cret", 0},
      {"redis://s3cret@h", "h", 6379, "", "s3cret", 0},
      {"redis://relay:p%40ss%3Aw@h:1", "h", 1, "relay", "p@ss:w", 0},
      {"redis://:a+b%2B@h", "h", 6379, "", "a+b+", 0},  // '+' is itself in a URL's user part
      {"redis://u:a@b@h", "h", 6379, "u", "a@b", 0},
      {"redis://[::1]:6380/2", "::1", 6380, "", "", 2},
      {"redis://[::1]", "::1", 6379, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    RedisAddress a;
    // parseRedisUrl() returns an Error that is true on failure, so ASSERT_FALSE means the URL was
    // accepted. The second call runs when the first one failed, to get the text for the message.
    ASSERT_FALSE(parseRedisUrl(c.url, a)) << parseRedisUrl(c.url, a).text();
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
    EXPECT_EQ(a.user, c.user);
    EXPECT_EQ(a.password, c.password);
    EXPECT_EQ(a.db, c.db);
  }
  RedisAddress v6;
  ASSERT_FALSE(parseRedisUrl("redis://:pw@[::1]:7", v6));
  // shown() puts the brackets back around an IPv6 host, so that its colons can't be taken for the
  // one before the port, and leaves the password out.
  EXPECT_EQ(v6.shown(), "[::1]:7");
}

// The rows cover a wrong scheme, a missing host, ports outside 1 to 65535, a database that is no
// number, unclosed brackets, broken percent escapes and an empty password after a colon. Several
// carry "topsecret" in the part that is refused, where an error text quoting its input would leak
// it.
TEST(RedisUrl, RefusesWithoutShowingThePassword) {
  const char* bad[] = {
      "", "http://h", "rediss://:topsecret@h", "redis://", "redis://:topsecret@", "redis://h:", "redis://h:0",
      "redis://h:65536", "redis://h:x", "redis://h/x", "redis://[::1", "redis://[::1]x", "redis://u:%zz@h",
      "redis://u:topsecret%4@h", "redis://us er:topsecret@h x", "redis://u:@h",
  };
  for (const char* url : bad) {
    SCOPED_TRACE(url);
    RedisAddress a;
    const Error e = parseRedisUrl(url, a);
    ASSERT_TRUE(e);
    // rfind() with position 0 can match at the start alone, so this checks that the text begins
    // with the prefix.
    EXPECT_EQ(e.text().rfind("REDIS_URL: ", 0), 0u) << e.text();
    EXPECT_EQ(e.text().find("topsecret"), std::string::npos) << e.text();
  }
}

TEST(Envelope, RoundTripsAndRefuses) {
  std::string m;
  appendRecordMessage(m, "node-1", "{\"_id\":\"a\"}\n");
  Envelope e;
  ASSERT_TRUE(parseEnvelope(m, e));
  EXPECT_EQ(e.kind, Envelope::Kind::Record);
  EXPECT_EQ(e.node, "node-1");
  EXPECT_EQ(e.record, "{\"_id\":\"a\"}\n");

  // The append functions add to the end of the string, so it is emptied before the next message.
  // The Envelope is reused without a reset.
  m.clear();
  appendUnencodableMessage(m, "n", "two\nlines", "details\nwith a line feed");
  ASSERT_TRUE(parseEnvelope(m, e));
  EXPECT_EQ(e.kind, Envelope::Kind::Unencodable);
  // The error has a line of its own in the message and the details run from the next line to the
  // end. A line feed inside the error would move that border, so it travels as a space, while the
  // details keep theirs.
  EXPECT_EQ(e.error, "two lines");
  EXPECT_EQ(e.details, "details\nwith a line feed");

  using Append = void (*)(std::string&, std::string_view, Signing);
  for (auto [append, kind] : {std::pair<Append, Envelope::Kind>{appendAnnounce, Envelope::Kind::Announce},
                              std::pair<Append, Envelope::Kind>{appendHeartbeat, Envelope::Kind::Heartbeat}}) {
    // Announce and heartbeat carry no body, just the header line with kind and sender. The empty
    // Signing leaves the tag out.
    m.clear();
    append(m, "n.2_x", {});
    ASSERT_TRUE(parseEnvelope(m, e)) << m;
    EXPECT_EQ(e.kind, kind);
    EXPECT_EQ(e.node, "n.2_x");
  }

  // The rows break the header one rule at a time: version, case, kind, single spaces, a node name
  // of 1 to 64 characters, and the line feed that ends it. An announce with something after the
  // header is refused too, and so is an unencodable message without the line feed between error
  // and details.
  const std::string notMessages[] = {
      "", "nr1", "nr1 R", "nr1 R n", "nr2 R n\n{}", "nr1 X n\n", "nr1 R \n{}", "nr1 R a b\n{}", "nr1 A n\nmore",
      "nr1 E n\nno second line", "nr1  R n\n", std::string("nr1 R ") + std::string(65, 'n') + "\n{}",
      "NR1 R n\n{}",
  };
  for (const auto& s : notMessages) EXPECT_FALSE(parseEnvelope(s, e)) << s;
}

// Records from a publisher that waits, and the holders' reports.
TEST(Envelope, ReceiptsAndReportsRoundTripAndRefuse) {
  std::string m;
  Envelope e;
  // The receipt is the largest 64-bit value, 2^64 - 1, to show that it survives the trip through
  // decimal text. A nonzero receipt changes the letter from R to W and adds a line before the
  // record, yet it parses to the same kind, Record.
  appendRecordMessage(m, "n", "{}\n", {}, 18446744073709551615u);
  EXPECT_EQ(m, "nr1 W n\n18446744073709551615\n{}\n");
  ASSERT_TRUE(parseEnvelope(m, e));
  EXPECT_EQ(e.kind, Envelope::Kind::Record);
  EXPECT_EQ(e.receipt, 18446744073709551615u);
  EXPECT_EQ(e.record, "{}\n");

  m.clear();
  appendUnencodableMessage(m, "n", "bad", "d", {}, 7);
  ASSERT_TRUE(parseEnvelope(m, e));
  EXPECT_EQ(e.kind, Envelope::Kind::Unencodable);
  EXPECT_EQ(e.receipt, 7u);
  EXPECT_EQ(e.error, "bad");
  EXPECT_EQ(e.details, "d");

  m.clear();
  // A report's body is two decimal numbers with one space between and no line feed at the end: the
  // receipt, then the delivered count. The count has 32 bits, so 4294967295 is its largest value
  // and 4294967296 is refused below.
  appendReport(m, "h", 42, 4294967295u);
  EXPECT_EQ(m, "nr1 D h\n42 4294967295");
  ASSERT_TRUE(parseEnvelope(m, e));
  EXPECT_EQ(e.kind, Envelope::Kind::Report);
  EXPECT_EQ(e.receipt, 42u);
  EXPECT_EQ(e.delivered, 4294967295u);

  // Without a receipt: R and E, as ever, with no number.
  m.clear();
  appendRecordMessage(m, "n", "{}", {}, 0);
  ASSERT_TRUE(parseEnvelope(m, e));
  EXPECT_EQ(m, "nr1 R n\n{}");
  // The same Envelope held receipt 42 from the report just before, so 0 here also shows that
  // parsing resets the field and no old receipt sticks to a record that has none.
  EXPECT_EQ(e.receipt, 0u);

  // Numbers must be plain digits: a sign, a blank, a trailing letter or an empty line is refused.
  // "nr1 W n\n12" fails because no line feed separates the receipt from a record, and a report
  // needs exactly two numbers, the first not 0.
  const std::string notMessages[] = {
      "nr1 W n\n0\n{}",                     // no receipt 0
      "nr1 W n\n18446744073709551616\n{}",  // past 64 bits
      "nr1 W n\n+1\n{}", "nr1 W n\n 1\n{}", "nr1 W n\n1x\n{}", "nr1 W n\n\n{}", "nr1 W n\n12",
      "nr1 U n\n3\nno second line",
      "nr1 D n\n5", "nr1 D n\n5 ", "nr1 D n\n0 1", "nr1 D n\n5 4294967296", "nr1 D n\n5 -1", "nr1 D n\n5 1 2",
  };
  for (const auto& s : notMessages) EXPECT_FALSE(parseEnvelope(s, e)) << s;
}

// RESP as Redis sends it (and resp_bytes.h).
std::string message(std::string_view channel, std::string_view payload) {
  // A delivery on a subscribed connection is an array of three bulk strings: the word "message",
  // the channel and the payload.
  return "*3\r\n" + bulk("message") + bulk(channel) + bulk(payload);
}

// What one reply may make is bounded before it is made: a header that
// announces a billion elements, or parts that add up past the byte bound,
// break the stream at once instead of taking the memory.
TEST(RespReader, RepliesAreBoundedBeforeTheyAreMade) {
  // Builds one array of n integers, for example ints(2) is "*2\r\n:1\r\n:1\r\n".
  auto ints = [](size_t n) {
    std::string s = "*" + std::to_string(n) + "\r\n";
    for (size_t i = 0; i < n; ++i) s += ":1\r\n";
    return s;
  };
  // 40 MiB: one such string fits under the bound of 64 MiB, two in one reply make 80 MiB and
  // don't. As two separate replies the same bytes pass, because the sum starts anew with each
  // reply.
  const std::string big(40 << 20, 'b');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // fed one after another, replies read after each
    size_t replies;                   // whole replies read before the end or the failure
    const char* error;                // empty: no failure
  };
  const std::vector<Case> cases = {
      {"a billion elements announced", {"*1000000000\r\n:1\r\n"}, 0, "a reply array of 1000000000 elements (at most 65536)"},
      {"elements at the bound", {ints(RespReader::kMaxElements)}, 1, ""},
      {"one element past the bound", {"*65537\r\n"}, 0, "a reply array of 65537 elements (at most 65536)"},
      {"a nested array past the bound", {"*2\r\n:1\r\n*70000\r\n"}, 0, "a reply array of 70000 elements (at most 65536)"},
      {"bulk strings adding up past the bytes",
       {"*2\r\n" + bulk(big), bulk(big)}, 0, "a reply over 64 MiB"},
      {"the same bytes in two replies", {bulk(big), bulk(big)}, 2, ""},
      {"nested deeper than hiredis reads", {"*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n"}, 0,
       "No support for nested multi bulk replies with depth > 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new reader for each case, so that neither a failure nor bytes left over from an unfinished
    // reply reach the next one.
    RespReader r;
    size_t replies = 0;
    for (const std::string& piece : c.pieces) {
      if (!r.feed(piece.data(), piece.size())) break;
      while (Reply x = r.next()) ++replies;
      // next() gives nothing both when it needs more bytes and when the stream broke, so failed()
      // has to tell the two apart before the next piece is fed.
      if (r.failed()) break;
    }
    EXPECT_EQ(replies, c.replies);
    EXPECT_EQ(r.error(), c.error);
  }
}

// Stands in for the node's side of Membership: each call is written down for the tests to compare.
// The views are copied into strings, since they may point into a reply that is gone by the time a
// test looks.
struct Recorder : Membership::Actions {
  using Rejection = Membership::Actions::Rejection;
  std::vector<std::string> announced, delivered, malformedOn;
  std::vector<std::pair<std::string, uint64_t>> dropped;
  int heartbeats = 0;
  std::vector<size_t> resubscribedAfterUp;
  void announce(std::string_view u) override { announced.emplace_back(u); }
  void deliver(std::string_view u, const Envelope& e) override {
    // Both kinds of message are kept in one list as "user=content": the record's text, or the
    // error for one that could not be encoded, such as "u=json: bad".
    delivered.push_back(std::string(u) + "=" + std::string(e.kind == Envelope::Kind::Record ? e.record : e.error));
  }
  void drop(std::string_view u, uint64_t entry) override { dropped.emplace_back(u, entry); }
  void heartbeat() override { ++heartbeats; }
  void malformed(std::string_view ch) override { malformedOn.emplace_back(ch); }
  void resubscribed(size_t n) override { resubscribedAfterUp.push_back(n); }
  std::vector<Rejection> rejections;
  void rejected(Rejection why) override { rejections.push_back(why); }
};

// The tests play Redis. take() reads the commands that Membership wants to send, confirmAll()
// answers them and reply() feeds any other bytes, so a test decides exactly when a confirmation
// arrives. The prefix is "p:", so the user u has the channel "p:u:u", and there is no shared
// secret.
class MembershipTest : public ::testing::Test {
 protected:
  // Declared before m, which reports to it, so it is constructed first and destroyed last.
  Recorder rec;
  Membership m{"p:", "self", rec};
  long long subscribed = 0;  // Redis's count for the connection

  // Feeds replies as bytes; false if any is refused.
  bool reply(const std::string& bytes) {
    // The reader lasts for one call, so the bytes passed in must hold whole replies: a part left
    // at the end would be lost.
    RespReader r;
    if (!r.feed(bytes.data(), bytes.size())) return false;
    // In the loop below onReply() stands before "&& ok", so later replies are still processed
    // after one was refused.
    bool ok = true;
    while (Reply x = r.next()) ok = m.onReply(*x) && ok;
    return ok;
  }
  std::vector<std::vector<std::string>> take() {
    std::string out;
    // takeCommands() writes RESP, and commands() splits it into lists of words: the command's name
    // first, then its channels.
    m.takeCommands(out);
    return commands(out);
  }
  // Confirms every channel of the commands, as Redis would.
  void confirmAll(const std::vector<std::vector<std::string>>& cmds) {
    std::string bytes;
    for (const auto& c : cmds)
      for (size_t i = 1; i < c.size(); ++i) {
        // Redis confirms channel by channel, not command by command, and each confirmation carries
        // the connection's count after that step. A SUBSCRIBE with three channels therefore gives
        // three replies with rising counts.
        subscribed += c[0] == "SUBSCRIBE" ? 1 : -1;
        bytes += confirm(c[0] == "SUBSCRIBE" ? "subscribe" : "unsubscribe", c[i], subscribed);
      }
    // ASSERT_ ends the helper it stands in, not the test that called it; the failure is recorded
    // all the same.
    ASSERT_TRUE(reply(bytes));
  }
  void up() {
    m.linkUp();
    auto cmds = take();
    ASSERT_FALSE(cmds.empty());
    ASSERT_EQ(cmds[0][1], "p:nodes");  // the nodes' channel first
    confirmAll(cmds);
    // An announce counts only from a node that was heard, so without this heartbeat the tests in
    // which "other" takes a user would see its announces ignored.
    heard("other");
  }
  // A heartbeat of another node on the nodes' channel.
  void heard(std::string_view node, Signing sign = {}) {
    std::string hb;
    appendHeartbeat(hb, node, sign);
    ASSERT_TRUE(reply(message("p:nodes", hb)));
  }
  std::string announceFrom(std::string_view node) {
    std::string s;
    appendAnnounce(s, node);
    return s;
  }
};

TEST_F(MembershipTest, ABurstOfRegistrationsGoesOutInFewCommandsWithinTheWindow) {
  up();
  for (int i = 0; i < 10000; ++i) m.held("user" + std::to_string(i), static_cast<uint64_t>(i + 1));
  size_t commandsSent = 0, channels = 0;
  std::map<std::string, int> seen;
  // Each round takes what the window allows, then confirms it to open the window again. The loop
  // ends when nothing is left to send.
  for (auto cmds = take(); !cmds.empty(); cmds = take()) {
    EXPECT_LE(cmds.size(), Membership::kCommands);
    for (const auto& c : cmds) {
      EXPECT_EQ(c[0], "SUBSCRIBE");
      EXPECT_LE(c.size() - 1, Membership::kChunk);
      channels += c.size() - 1;
      for (size_t i = 1; i < c.size(); ++i) ++seen[c[i]];
    }
    EXPECT_TRUE(take().empty()) << "more sent before Redis confirmed";
    commandsSent += cmds.size();
    confirmAll(cmds);
  }
  EXPECT_EQ(channels, 10000u);
  // 10000 channels in total and 10000 different names together mean that no user was subscribed
  // twice.
  EXPECT_EQ(seen.size(), 10000u);
  // The division rounds down, so the 1 added leaves room for a last command that is not full.
  EXPECT_LE(commandsSent, 10000 / Membership::kChunk + 1);
  // The nodes' own channel is subscribed as well but is not part of this number, which counts
  // users.
  EXPECT_EQ(m.subscriptions(), 10000u);
  EXPECT_EQ(rec.announced.size(), 10000u);  // each once, after its confirmation
}

TEST_F(MembershipTest, RegistrationsThatComeOneByOneWaitForTheCommandsBeforeThem) {
  up();
  std::vector<std::vector<std::string>> sent;
  for (int i = 0; i < 50; ++i) {
    m.held("u" + std::to_string(i), 1);
    // Asking after every registration is what would send 50 commands if nothing held them back.
    for (auto& c : take()) sent.push_back(c);
  }
  // Two commands go at once; the other 48 registrations wait for them and
  // then leave together.
  ASSERT_EQ(sent.size(), Membership::kCommands);
  confirmAll(sent);
  auto rest = take();
  ASSERT_EQ(rest.size(), 1u);
  // Of 50 registrations two left alone in commands of their own, which leaves 48 for this one.
  EXPECT_EQ(rest[0].size() - 1, 48u);
  // With one command unconfirmed, one more may go; the next change waits.
  m.released("u0");
  auto unsub = take();
  EXPECT_EQ(unsub, (std::vector<std::vector<std::string>>{{"UNSUBSCRIBE", "p:u:u0"}}));
  m.held("late", 2);
  EXPECT_TRUE(take().empty());
  // This frees one of the two places while the UNSUBSCRIBE is still unconfirmed, and that is
  // enough for the waiting change to leave.
  confirmAll(rest);
  EXPECT_EQ(take(), (std::vector<std::vector<std::string>>{{"SUBSCRIBE", "p:u:late"}}));
}

TEST_F(MembershipTest, AnnouncesOnlyOnceSubscribedAndTheLastAnnounceWins) {
  up();
  // The 7 names this entry of the user. drop() hands it back below, so the receiver can tell which
  // entry was meant if the user has registered again since.
  m.held("u", 7);
  auto cmds = take();
  ASSERT_EQ(cmds, (std::vector<std::vector<std::string>>{{"SUBSCRIBE", "p:u:u"}}));
  EXPECT_TRUE(rec.announced.empty());
  confirmAll(cmds);
  EXPECT_EQ(rec.announced, std::vector<std::string>{"u"});
  // Another node's announce published before ours: ignored.
  ASSERT_TRUE(reply(message("p:u:u", announceFrom("other"))));
  // A node hears its own announce, since it is subscribed to the channel it publishes on. Redis
  // delivers a channel's messages in one order to its subscribers, so the place of the own
  // announce shows whether another one came before or after it.
  ASSERT_TRUE(reply(message("p:u:u", announceFrom("self"))));
  EXPECT_TRUE(rec.dropped.empty());
  // One published after ours: our entry goes.
  ASSERT_TRUE(reply(message("p:u:u", announceFrom("other"))));
  EXPECT_EQ(rec.dropped, (std::vector<std::pair<std::string, uint64_t>>{{"u", 7}}));
}

TEST_F(MembershipTest, ANewEntryWhileSubscribedIsAnnouncedAgainWithoutResubscribing) {
  up();
  m.held("u", 1);
  confirmAll(take());
  ASSERT_TRUE(reply(message("p:u:u", announceFrom("self"))));
  // Entry 2 replaces entry 1 on a channel already subscribed: there is no command to send, so the
  // announce goes at once. The order starts over with it, and the earlier echo of "self" no longer
  // counts.
  m.held("u", 2);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(rec.announced, (std::vector<std::string>{"u", "u"}));
  // The other node's announce between our two: ignored until ours is back.
  ASSERT_TRUE(reply(message("p:u:u", announceFrom("other"))));
  EXPECT_TRUE(rec.dropped.empty());
  ASSERT_TRUE(reply(message("p:u:u", announceFrom("self"))));
  ASSERT_TRUE(reply(message("p:u:u", announceFrom("other"))));
  // The entry dropped is 2, the current one, not the 1 that the first announce was made for.
  EXPECT_EQ(rec.dropped, (std::vector<std::pair<std::string, uint64_t>>{{"u", 2}}));
}

TEST_F(MembershipTest, ReleaseAndRegistrationCrossingRepliesEndInTheLastState) {
  up();
  m.held("u", 1);
  auto sub = take();
  // The SUBSCRIBE is already on its way and can't be taken back, so the release needs an
  // UNSUBSCRIBE although nothing is confirmed yet.
  m.released("u");
  auto unsub = take();
  ASSERT_EQ(unsub, (std::vector<std::vector<std::string>>{{"UNSUBSCRIBE", "p:u:u"}}));
  m.held("u", 2);
  EXPECT_TRUE(take().empty());  // two commands unconfirmed: it waits
  // Confirmations arrive in the order of the commands: SUBSCRIBE, UNSUBSCRIBE, SUBSCRIBE. The
  // first leaves the node subscribed for a moment only, and an announce then would claim a user
  // whose records stop arriving with the second. Just the last one settles the state.
  confirmAll(sub);
  EXPECT_TRUE(rec.announced.empty()) << "announced while an unsubscribe was on its way";
  auto sub2 = take();
  ASSERT_EQ(sub2, (std::vector<std::vector<std::string>>{{"SUBSCRIBE", "p:u:u"}}));
  confirmAll(unsub);
  EXPECT_TRUE(rec.announced.empty()) << "announced while a subscribe was on its way";
  confirmAll(sub2);
  EXPECT_EQ(rec.announced, std::vector<std::string>{"u"});
  EXPECT_EQ(m.subscriptions(), 1u);
  // Released for good: unsubscribed, and its records no longer delivered.
  m.released("u");
  confirmAll(take());
  EXPECT_EQ(m.subscriptions(), 0u);
  std::string rec1;
  appendRecordMessage(rec1, "other", "{}");
  // A record may still arrive for a user already released. It is passed over without being
  // refused, because a refusal would mean that the stream itself is wrong.
  ASSERT_TRUE(reply(message("p:u:u", rec1)));
  EXPECT_TRUE(rec.delivered.empty());
}

TEST_F(MembershipTest, MessagesGoWhereTheyBelong) {
  up();
  m.held("u", 1);
  confirmAll(take());
  std::string r, e, hb, otherHb;
  appendRecordMessage(r, "other", "{\"_id\":\"1\"}\n");
  appendUnencodableMessage(e, "other", "json: bad", "d");
  appendHeartbeat(hb, "self");
  appendHeartbeat(otherHb, "other");
  // Six messages in one go. The record for v is skipped, as v is not held here; "junk" is reported
  // as malformed but the reply is still accepted, so one bad payload doesn't count as a broken
  // connection.
  ASSERT_TRUE(reply(message("p:u:u", r) + message("p:u:u", e) + message("p:u:v", r) + message("p:u:u", "junk") +
                    message("p:nodes", hb) + message("p:nodes", otherHb)));
  EXPECT_EQ(rec.delivered, (std::vector<std::string>{"u={\"_id\":\"1\"}\n", "u=json: bad"}));
  EXPECT_EQ(rec.malformedOn, std::vector<std::string>{"p:u:u"});
  // The node's own heartbeat coming back is what calls heartbeat(). Those of "other", here and in
  // up(), don't add to it.
  EXPECT_EQ(rec.heartbeats, 1);
}

TEST_F(MembershipTest, SharedUsersStayWithEveryNodeAndOwnRecordsAreNotDeliveredTwice) {
  // The messages that, with one holder, take the user away (another node's
  // later announce) or bring this node's own record back to it.
  m.setShared(true);
  up();
  m.held("u", 3);
  confirmAll(take());
  EXPECT_EQ(rec.announced, std::vector<std::string>{"u"});
  std::string own, ownUnencodable, other;
  appendRecordMessage(own, "self", "{\"_id\":\"mine\"}\n");
  appendUnencodableMessage(ownUnencodable, "self", "json: bad", "d");
  appendRecordMessage(other, "other", "{\"_id\":\"theirs\"}\n");
  // The own announce comes first and "other" was heard in up(), so the announce at the end would
  // drop the user if it were not shared.
  ASSERT_TRUE(reply(message("p:u:u", announceFrom("self")) + message("p:u:u", own) +
                    message("p:u:u", ownUnencodable) + message("p:u:u", other) +
                    message("p:u:u", announceFrom("other"))));
  EXPECT_EQ(rec.delivered, std::vector<std::string>{"u={\"_id\":\"theirs\"}\n"});
  EXPECT_TRUE(rec.dropped.empty());
  EXPECT_EQ(m.subscriptions(), 1u);
  EXPECT_TRUE(take().empty());  // still subscribed
}

TEST_F(MembershipTest, AfterTheLinkComesBackEveryHeldUserIsSubscribedAndAnnouncedAgain) {
  up();
  for (int i = 0; i < 3; ++i) m.held("u" + std::to_string(i), 1);
  confirmAll(take());
  // The UNSUBSCRIBE for u1 is never taken before the link goes. Nothing of it may be sent later: a
  // new connection starts with no subscriptions, so leaving u1 out is enough.
  m.released("u1");
  m.linkDown();
  EXPECT_TRUE(take().empty());
  m.held("u3", 2);  // while down
  // Removes the announces of the first connection, so that the list compared below holds those of
  // the second.
  rec.announced.clear();
  // A new connection counts its subscriptions from zero again.
  subscribed = 0;
  m.linkUp();
  auto cmds = take();
  ASSERT_EQ(cmds.size(), 1u);
  std::vector<std::string> channels(cmds[0].begin() + 1, cmds[0].end());
  // The nodes' channel must come first and keeps its place; the users after it may come in any
  // order, so they are sorted for the comparison.
  std::sort(channels.begin() + 1, channels.end());
  EXPECT_EQ(channels, (std::vector<std::string>{"p:nodes", "p:u:u0", "p:u:u2", "p:u:u3"}));
  confirmAll(cmds);
  std::sort(rec.announced.begin(), rec.announced.end());
  EXPECT_EQ(rec.announced, (std::vector<std::string>{"u0", "u2", "u3"}));
  // Three users, without the nodes' channel. back() takes the latest report, the one for this
  // link.
  EXPECT_EQ(rec.resubscribedAfterUp.back(), 3u);
}

TEST_F(MembershipTest, RepliesThatDoNotFitWhatWasSentAreRefused) {
  up();
  EXPECT_FALSE(reply(confirm("subscribe", "p:u:nobody", 1)));  // nothing on its way
  m.held("u", 1);
  // Puts the SUBSCRIBE for u on its way, so a reply is now expected: confirm("subscribe", "p:u:u",
  // 2) would fit, and the rows below each differ from it.
  take();
  const std::string bad[] = {
      confirm("subscribe", "q:u:u", 2),                                     // not ours
      "*3\r\n" + bulk("subscribe") + bulk("p:u:u") + bulk("2"),             // count not a number
      "*2\r\n" + bulk("subscribe") + bulk("p:u:u"),                         // too short
      "+OK\r\n",                                                            // not an array
      "*3\r\n" + bulk("pong") + bulk("p:u:u") + ":1\r\n",                   // unknown kind
      confirm("subscribe", "p:nodes", 2),                                  // own channel twice
  };
  for (const auto& b : bad) EXPECT_FALSE(reply(b)) << b;
}


// Only a node heard alive on its heartbeat may take a user: a forged
// announce from a node nobody hears is ignored and counted.
TEST_F(MembershipTest, AnnouncesCountOnlyFromNodesHeardAlive) {
  up();
  m.held("u", 7);
  confirmAll(take());
  // Once the own announce is back, a later one from a known node would take the user. What
  // protects the entry in the next step is therefore the unknown sender, not the order.
  ASSERT_TRUE(reply(message("p:u:u", announceFrom("self"))));
  ASSERT_TRUE(reply(message("p:u:u", announceFrom("not-a-node"))));
  EXPECT_TRUE(rec.dropped.empty());
  EXPECT_EQ(rec.rejections, std::vector<Recorder::Rejection>{Recorder::Rejection::UnknownNode});
  // "other" was heard at link-up; after kAliveTicks quiet seconds it is
  // forgotten, and heard again with its next heartbeat.
  for (uint32_t i = 0; i <= Membership::kAliveTicks; ++i) m.tick();
  EXPECT_FALSE(m.alive("other"));
  ASSERT_TRUE(reply(message("p:u:u", announceFrom("other"))));
  EXPECT_TRUE(rec.dropped.empty());
  EXPECT_EQ(rec.rejections.size(), 2u);
  heard("other");
  // A single tick after the heartbeat doesn't make the node forgotten again.
  m.tick();
  ASSERT_TRUE(reply(message("p:u:u", announceFrom("other"))));
  EXPECT_EQ(rec.dropped, (std::vector<std::pair<std::string, uint64_t>>{{"u", 7}}));
}

TEST(Envelope, TagsBindTheMessageToItsChannelAndKey) {
  const Signing alice{"secret", "p:u:alice"};
  std::string m;
  appendRecordMessage(m, "node-1", "{\"_id\":\"a\"}\n", alice);
  Envelope e;
  ASSERT_TRUE(parseEnvelope(m, e)) << m;
  EXPECT_EQ(e.node, "node-1");
  EXPECT_EQ(e.record, "{\"_id\":\"a\"}\n");
  ASSERT_EQ(e.tag.size(), 64u);
  EXPECT_TRUE(tagMatches(m, e, alice));
  struct Case {
    const char* name;
    Signing sign;
    std::string message;
  };
  std::string flipped = m;
  // The last byte is the record's closing line feed. Changing it leaves the header whole, so the
  // message still parses.
  flipped.back() = 'x';
  std::string otherNode = m;
  // The new name has the same length, so nothing but the sender differs.
  otherNode.replace(otherNode.find("node-1"), 6, "node-2");
  const std::vector<Case> wrong = {
      {"another key", {"other", "p:u:alice"}, m},
      {"replayed on another user's channel", {"secret", "p:u:bob"}, m},
      {"a body changed", alice, flipped},
      {"another sender", alice, otherNode},
  };
  for (const Case& c : wrong) {
    SCOPED_TRACE(c.name);
    Envelope x;
    // The message must parse first: that way the refusal comes from the tag and not from the
    // format.
    ASSERT_TRUE(parseEnvelope(c.message, x));
    EXPECT_FALSE(tagMatches(c.message, x, c.sign));
  }
  // Untagged, or a tag that is not 64 lowercase hex digits.
  std::string untagged;
  appendRecordMessage(untagged, "node-1", "{}", {});
  ASSERT_TRUE(parseEnvelope(untagged, e));
  // A missing tag is no format error. parseEnvelope() accepts the message, and it is tagMatches()
  // that turns it down, so a receiver with a secret has to call both.
  EXPECT_FALSE(tagMatches(untagged, e, alice));
  for (const std::string& bad : {"nr1 A n " + std::string(63, 'a') + "\n", "nr1 A n " + std::string(64, 'A') + "\n",
                                "nr1 A n " + std::string(64, 'a') + " x\n"})
    EXPECT_FALSE(parseEnvelope(bad, e)) << bad;
}

// With the nodes' secret, every node message needs its tag: records,
// announces and heartbeats without it are ignored and counted.
TEST(MembershipSigned, UntaggedOrWronglyTaggedMessagesAreIgnored) {
  Recorder rec;
  // Built by hand, since the fixture's Membership has no secret. The fourth argument turns the tag
  // check on.
  Membership m{"p:", "self", rec, "secret"};
  m.linkUp();
  std::string out;
  m.takeCommands(out);
  std::string confirms;
  long long n = 0;
  for (const auto& c : commands(out))
    for (size_t i = 1; i < c.size(); ++i) confirms += confirm("subscribe", c[i], ++n);
  // The user is added while the nodes' channel is still unconfirmed; two commands may be on their
  // way, so its SUBSCRIBE goes out too. Both confirmations are fed together later, with counts 1
  // and 2.
  m.held("u", 1);
  out.clear();
  m.takeCommands(out);
  for (const auto& c : commands(out))
    for (size_t i = 1; i < c.size(); ++i) confirms += confirm("subscribe", c[i], ++n);
  auto feed = [&](const std::string& bytes) {
    RespReader r;
    ASSERT_TRUE(r.feed(bytes.data(), bytes.size()));
    while (Reply x = r.next()) ASSERT_TRUE(m.onReply(*x));
  };
  feed(confirms);
  std::string good, untagged, otherKey, hbUntagged, hbGood;
  appendRecordMessage(good, "backend", "{\"_id\":\"1\"}", {"secret", "p:u:u"});
  appendRecordMessage(untagged, "backend", "{\"_id\":\"2\"}", {});
  appendRecordMessage(otherKey, "backend", "{\"_id\":\"3\"}", {"guess", "p:u:u"});
  appendHeartbeat(hbUntagged, "forger", {});
  appendHeartbeat(hbGood, "other", {"secret", "p:nodes"});
  // The tagged record comes after the two bad ones, which shows that an ignored message doesn't
  // stop those behind it.
  feed(message("p:u:u", untagged) + message("p:u:u", otherKey) + message("p:u:u", good) +
       message("p:nodes", hbUntagged) + message("p:nodes", hbGood));
  // "backend" never sent a heartbeat, yet its record is delivered: a record needs the right tag,
  // while being heard alive matters for announces.
  EXPECT_EQ(rec.delivered, std::vector<std::string>{"u={\"_id\":\"1\"}"});
  // The untagged record, the one tagged with another key and the untagged heartbeat.
  EXPECT_EQ(rec.rejections.size(), 3u);
  EXPECT_FALSE(m.alive("forger"));
  EXPECT_TRUE(m.alive("other"));
}

}  // namespace
}  // namespace nr::broker

/*
 * Checks how notifications are written as one line of JSON and read back, and how the incremental
 * JSON scanner underneath finds the end of a value. The record tests compare whole output lines: a
 * small helper encodes, another decodes and encodes again, and a third builds the expected line.
 * The scanner tests feed the same text in pieces of varying size and demand one verdict. Two
 * closing tests use pseudo-random input from fixed seeds, so a failure can be repeated. Expected
 * local times hold only when the process runs in the Europe/Berlin zone.
 */
#include "core/notification.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "base/json_scan.h"

namespace nr {
namespace {

// A failed encoding is recorded with EXPECT, which does not end the test, so the caller still gets
// a string to compare and the report shows both the error text and the mismatch.
std::string encode(const Notification& n) {
  std::string out;
  Error e = encodeNotification(n, out);
  EXPECT_FALSE(e) << e.text();
  return out;
}

// Reads the text as a client message and writes the record back as it would
// be echoed; "ERR:" and the error text when the read fails.
std::string echo(std::string_view in) {
  Notification n;
  if (Error e = decodeNotification(in, n)) return "ERR:" + e.text();
  std::string out;
  // The separate prefix keeps a failed write apart from a failed read: a row expecting "ERR:"
  // cannot be satisfied by text that starts with "ENCERR:".
  if (Error e = encodeNotification(n, out)) return "ENCERR:" + e.text();
  return out;
}

// Builds the expected line by plain concatenation, so arguments must already be in JSON form: a
// quote in details has to arrive as \" here. The defaults are what a record shows when nothing was
// set, and targetid is fixed as empty, so tests that set it spell out the whole line. The final
// newline belongs to the encoding.
std::string rec(const std::string& id, const std::string& details, const std::string& mainuid,
                const std::string& createdAt = "0001-01-01T00:00:00Z",
                const std::string& user = R"({"name":"","avatar":""})", bool isreded = false) {
  return R"({"_id":")" + id + R"(","details":")" + details + R"(","mainuid":")" + mainuid +
         R"(","targetid":"","isreded":)" + (isreded ? "true" : "false") + R"(,"createdAt":")" +
         createdAt + R"(","user":)" + user + "}\n";
}

TEST(NotificationWorkedExamples, Delivery) {
  Notification n;
  n.ID = "a91";
  n.Details = "Ann & Bob liked <this>";
  n.MainUID = "u42";
  n.TargetID = "p7";
  n.IsReaded = false;
  // 1700000000 is 22:13:20 UTC on a November day; winter time adds 3600 seconds, which gives the
  // 23:13:20+01:00 expected below.
  n.CraetedAt = Time::fromUnixLocal(1700000000);  // the nanoseconds are not carried
  n.user = {"Ann", "ann.png"};
  EXPECT_EQ(encode(n),
            R"({"_id":"a91","details":"Ann \u0026 Bob liked \u003cthis\u003e","mainuid":"u42","targetid":"p7","isreded":false,"createdAt":"2023-11-14T23:13:20+01:00","user":{"name":"Ann","avatar":"ann.png"}})"
            "\n");
}

TEST(NotificationWorkedExamples, Echo) {
  // Covers several reading rules at once: the key matches despite its capitals, the unknown member
  // is skipped, the trailing zero of .120 is dropped, and +00:00 comes back as Z.
  EXPECT_EQ(
      echo(R"({"MAINUID":"u42","extra":[1,2],"createdAt":"2024-02-03T04:05:06.120+00:00"})"),
      R"({"_id":"","details":"","mainuid":"u42","targetid":"","isreded":false,"createdAt":"2024-02-03T04:05:06.12Z","user":{"name":"","avatar":""}})"
      "\n");
}

struct TextCase {
  const char* name;
  std::string in;
  std::string json;  // the JSON string as written, quotes included
};

TEST(NotificationEncoding, StringEscapes) {
  const TextCase cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control bytes in lower-case hex", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"html characters", "<a>&", R"("\u003ca\u003e\u0026")"},
      {"solidus and delete unescaped", "/\x7f", "\"/\x7f\""},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"other non-ASCII unchanged", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"stray byte", "a\xFF" "b", R"("a\ufffdb")"},
      {"sequence cut short", "x\xE2\x82", R"("x\ufffd\ufffd")"},
      {"overlong form, byte by byte", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"UTF-8 surrogate, byte by byte", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"empty", "", R"("")"},
  };
  for (const auto& c : cases) {
    Notification n;
    n.Details = c.in;
    // Drops the surrounding quotes of the expected JSON string, since rec puts its own around
    // details.
    EXPECT_EQ(encode(n), rec("", c.json.substr(1, c.json.size() - 2), "")) << c.name;
  }
}

TEST(NotificationEncoding, TimeForms) {
  struct Case {
    const char* name;
    Time t;
    const char* text;
  };
  // Time holds seconds since 1970 in UTC, nanoseconds, and the offset in seconds; the offset moves
  // the printed clock. 04:05:06 UTC at -05:30 becomes 22:35:06 on the day before. An offset of -30
  // seconds still shifts the clock to 23:59:30 but prints as +00:00, and not as Z, which stands
  // for an offset of exactly zero. Time{} is the year 1, unlike {0, 0, 0}, which is 1970.
  const Case cases[] = {
      {"zero value", Time{}, "0001-01-01T00:00:00Z"},
      {"fraction without trailing zeros", {1706933106, 120000000, 0}, "2024-02-03T04:05:06.12Z"},
      {"nine digits", {1706933106, 5, 0}, "2024-02-03T04:05:06.000000005Z"},
      {"negative offset", {1706933106, 0, -(5 * 3600 + 30 * 60)}, "2024-02-02T22:35:06-05:30"},
      {"offset seconds are not shown", {0, 0, -30}, "1969-12-31T23:59:30+00:00"},
      {"year 0", {-62167219200, 0, 0}, "0000-01-01T00:00:00Z"},
      {"year 9999 at its end", {253402300799, 999999999, 0}, "9999-12-31T23:59:59.999999999Z"},
      {"local zone of the server", Time::fromUnixLocal(0), "1970-01-01T01:00:00+01:00"},
      {"local summer time", Time::fromUnixLocal(1719835200), "2024-07-01T14:00:00+02:00"},
  };
  for (const auto& c : cases) {
    std::string out;
    Error e = appendRfc3339(c.t, out);
    EXPECT_FALSE(e) << c.name;
    EXPECT_EQ(out, c.text) << c.name;
  }
}

// The zone's offset at each second around its changes, looked up in an
// order that passes each change forward, backward and by jumps, is the C
// library's own. Europe/Berlin (set for the unit tests): a spring and an
// autumn change, and the change from local mean time in 1893, which falls
// inside a quarter hour (23:06:32 UTC).
TEST(NotificationEncoding, LocalOffsetsAcrossZoneChanges) {
  const int64_t changes[] = {1711846800, 1729990800, -2422054408};
  // tm_gmtoff counts seconds east of UTC. A failed conversion yields 0, an offset missing from the
  // expected set at the end, so it cannot pass unnoticed.
  auto libc = [](int64_t s) {
    std::time_t tt = static_cast<std::time_t>(s);
    std::tm tm{};
    return localtime_r(&tt, &tm) ? static_cast<int32_t>(tm.tm_gmtoff) : 0;
  };
  std::vector<int64_t> order;
  for (int64_t c : changes) {
    for (int64_t d = -1800; d <= 1800; ++d) order.push_back(c + d);
    for (int64_t d = 1800; d >= -1800; --d) order.push_back(c + d);
    // Alternates between both sides of the change with a growing distance, then lands on the last
    // second before it and on the change itself. An answer wrongly carried over from the previous
    // lookup would show here.
    for (int64_t d = 0; d <= 1800; d += 7) order.insert(order.end(), {c - d, c + d, c - 1, c});
  }
  // Hops between neighbouring changes, so consecutive lookups lie months or decades apart.
  for (size_t i = 0; i + 1 < std::size(changes); ++i)
    for (int64_t d = -900; d <= 900; d += 13) order.insert(order.end(), {changes[i] + d, changes[i + 1] - d});
  std::set<int32_t> seen;
  for (int64_t s : order) {
    ASSERT_EQ(Time::fromUnixLocal(s).offsetSeconds, libc(s)) << s;
    seen.insert(libc(s));
  }
  // Guards against an empty success: in a process running under UTC both sides would agree on 0
  // throughout, and only this line would fail.
  EXPECT_EQ(seen, (std::set<int32_t>{3208, 3600, 7200}));  // LMT +0:53:28, winter and summer
}

TEST(NotificationEncoding, TimesThatCannotBeWritten) {
  struct Case {
    const char* name;
    Time t;
    const char* suffix;
  };
  // The year is judged on the local clock: 253402300799 is the last second of 9999 in UTC, and one
  // hour of offset carries it into 10000. The INT64 limits matter because adding a zone offset to
  // such a value can overflow; they must end in the same error.
  const Case cases[] = {
      {"year 10000", {253402300800, 0, 0}, "year outside of range [0,9999]"},
      {"year 10000 only in its own zone", {253402300799, 0, 3600}, "year outside of range [0,9999]"},
      {"year -1", {-62167219201, 0, 0}, "year outside of range [0,9999]"},
      {"far future from a caller", Time::fromUnixLocal(INT64_MAX), "year outside of range [0,9999]"},
      {"far past from a caller", Time::fromUnixLocal(INT64_MIN), "year outside of range [0,9999]"},
      {"offset of 24 hours", {0, 0, 24 * 3600}, "timezone hour outside of range [0,23]"},
  };
  for (const auto& c : cases) {
    Notification n;
    n.ID = "x";
    n.CraetedAt = c.t;
    std::string out = "kept";
    Error e = encodeNotification(n, out);
    ASSERT_TRUE(e) << c.name;
    const std::string& text = e.text();
    // Only the end of the message is compared, which leaves room for context in front. The size
    // test has to come first: for a shorter text the unsigned subtraction would wrap and compare
    // would throw.
    EXPECT_TRUE(text.size() >= std::strlen(c.suffix) &&
                text.compare(text.size() - std::strlen(c.suffix), std::string::npos, c.suffix) == 0)
        << c.name << ": " << text;
    EXPECT_EQ(out, "kept") << c.name;  // nothing of the record is left behind
  }
}

TEST(NotificationEncoding, EveryFieldInOrder) {
  // Aggregate initialization depends on the declaration order of the members. The strings all
  // differ, so two swapped members would change the output.
  Notification n{"i", "d", "m", "t", true, {0, 0, 0}, {"n", "a"}};
  EXPECT_EQ(encode(n),
            R"({"_id":"i","details":"d","mainuid":"m","targetid":"t","isreded":true,"createdAt":"1970-01-01T00:00:00Z","user":{"name":"n","avatar":"a"}})"
            "\n");
}

struct ReadCase {
  const char* name;
  std::string in;
  std::string out;  // echoed text, or "ERR:" and the start of the error text
};

TEST(NotificationReading, Table) {
  const std::string zero = rec("", "", "");
  // zero.substr(9) cuts off the nine characters {"_id":"" so that a row can put its own _id in
  // front of the untouched rest. Rows with "ERR:" list only as much of the message as they want to
  // pin down. A repeated user object is merged, not replaced: the name from the first stays while
  // the avatar comes from the second.
  const ReadCase cases[] = {
      // What is read, and what is left unread.
      {"empty", "", "ERR:unexpected EOF"},
      {"blanks only", " \t\r\n ", "ERR:unexpected EOF"},
      {"truncated object", R"({"_id":"a")", "ERR:unexpected EOF"},
      {"truncated literal", "nul", "ERR:unexpected EOF"},
      {"truncated number in object", R"({"x":1)", "ERR:unexpected EOF"},
      {"null", "null", zero},
      {"empty object", " {} ", zero},
      {"first of two objects", R"({"_id":"a"}{"_id":"b"})", rec("a", "", "")},
      {"invalid text after the value", R"({"_id":"a"} ]]] not json)", rec("a", "", "")},
      {"syntax error", R"({"_id":})", "ERR:invalid character '}' looking for beginning of value"},
      {"raw control byte in a string", "{\"_id\":\"a\nb\"}", "ERR:invalid character '\\n' in string literal"},
      {"bad escape", R"({"_id":"\x"})", "ERR:invalid character 'x' in string escape code"},
      // Kinds.
      {"array", "[1]", "ERR:json: cannot unmarshal array"},
      {"number", "12", "ERR:json: cannot unmarshal number"},
      {"string", R"("s")", "ERR:json: cannot unmarshal string"},
      {"boolean", "true", "ERR:json: cannot unmarshal bool"},
      {"isreded as string", R"({"isreded":"true"})", "ERR:json: cannot unmarshal string"},
      {"isreded as number", R"({"isreded":1})", "ERR:json: cannot unmarshal number"},
      {"mainuid as number", R"({"mainuid":5})", "ERR:json: cannot unmarshal number"},
      {"user as array", R"({"user":[]})", "ERR:json: cannot unmarshal array"},
      {"name as object", R"({"user":{"name":{}}})", "ERR:json: cannot unmarshal object"},
      {"createdAt as number", R"({"createdAt":5})", "ERR:json: createdAt is not a JSON string"},
      {"isreded true", R"({"isreded":true})", rec("", "", "", "0001-01-01T00:00:00Z", R"({"name":"","avatar":""})", true)},
      // Keys.
      {"keys in any case", R"({"_ID":"i","DeTaIlS":"d","MainUid":"m"})", rec("i", "d", "m")},
      {"long s folds to s", "{\"detail\xC5\xBF\":\"d\"}", rec("", "d", "")},
      {"dotless i does not fold to i", "{\"ma\xC4\xB1nuid\":\"m\"}", zero},
      {"escaped key", R"({"\u005fid":"i"})", rec("i", "", "")},
      {"unknown key with a large nested value",
       R"({"extra":{"a":[1,2,{"b":null,"c":"}]"}],"d":-1.5e+300},"_id":"q"})", rec("q", "", "")},
      {"huge exponent in a skipped member", R"({"x":1e99999999999999,"_id":"q"})", rec("q", "", "")},
      {"later member wins", R"({"_id":"a","_ID":"b"})", rec("b", "", "")},
      {"later user decodes over the earlier",
       R"({"user":{"name":"n","avatar":"a"},"user":{"avatar":"b"}})", rec("", "", "", "0001-01-01T00:00:00Z", R"({"name":"n","avatar":"b"})")},
      {"null leaves a field as it was", R"({"_id":"a","_id":null,"user":null,"createdAt":null,"isreded":null})", rec("a", "", "")},
      // Texts.
      {"escapes decoded", R"({"_id":"\u00e9\ud83d\ude00\/\"\\\t"})", "{\"_id\":\"\xC3\xA9\xF0\x9F\x98\x80/\\\"\\\\\\t\"" + zero.substr(9)},
      // U+FFFD read in is a valid character, written back as it is.
      {"lone surrogates become U+FFFD", R"({"_id":"\ud800x\udc00"})", "{\"_id\":\"\xEF\xBF\xBDx\xEF\xBF\xBD\"" + zero.substr(9)},
      {"invalid UTF-8 becomes U+FFFD", "{\"_id\":\"a\xFF\xC3\"}", "{\"_id\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\"" + zero.substr(9)},
      // Times.
      {"fraction kept to nine digits", R"({"createdAt":"2024-02-03T04:05:06.1234567891Z"})", rec("", "", "", "2024-02-03T04:05:06.123456789Z")},
      {"zero fraction and zero offset", R"({"createdAt":"2024-02-03T04:05:06.000-00:00"})", rec("", "", "", "2024-02-03T04:05:06Z")},
      {"other offset kept", R"({"createdAt":"2024-02-03T04:05:06+05:45"})", rec("", "", "", "2024-02-03T04:05:06+05:45")},
      {"leap day", R"({"createdAt":"2024-02-29T00:00:00Z"})", rec("", "", "", "2024-02-29T00:00:00Z")},
      {"no leap day", R"({"createdAt":"2023-02-29T00:00:00Z"})", "ERR:parsing time"},
      {"no zone", R"({"createdAt":"2024-02-03T04:05:06"})", "ERR:parsing time"},
      {"blank for T", R"({"createdAt":"2024-02-03 04:05:06Z"})", "ERR:parsing time"},
      {"hour 24", R"({"createdAt":"2024-02-03T24:00:00Z"})", "ERR:parsing time"},
      {"offset hour 24", R"({"createdAt":"2024-02-03T04:05:06+24:00"})", "ERR:parsing time"},
      {"dot without digits", R"({"createdAt":"2024-02-03T04:05:06.Z"})", "ERR:parsing time"},
      {"year 9999 in its own zone", R"({"createdAt":"9999-12-31T23:30:00-01:00"})", rec("", "", "", "9999-12-31T23:30:00-01:00")},
      {"year 0", R"({"createdAt":"0000-01-01T00:00:00+23:59"})", rec("", "", "", "0000-01-01T00:00:00+23:59")},
  };
  for (const auto& c : cases) {
    std::string got = echo(c.in);
    // rfind with position 0 tests for a prefix; such rows compare the start of the result, the
    // others the complete line.
    if (c.out.rfind("ERR:", 0) == 0) {
      EXPECT_EQ(got.substr(0, c.out.size()), c.out) << c.name << " -> " << got;
    } else {
      EXPECT_EQ(got, c.out) << c.name;
    }
  }
}

TEST(NotificationReading, NestingDepth) {
  // The enclosing object counts as a level too. With one bracket pair removed, kMaxDepth - 1
  // arrays plus the object reach the limit exactly and are accepted; the full string goes one
  // level beyond it and fails.
  const std::string deep = std::string(JsonScanner::kMaxDepth, '[') + std::string(JsonScanner::kMaxDepth, ']');
  EXPECT_EQ(echo(R"({"x":)" + deep.substr(1, deep.size() - 2) + R"(,"_id":"d"})"), rec("d", "", ""));
  EXPECT_EQ(echo(R"({"x":)" + deep + "}"), "ERR:exceeded max depth");
}

// The scanner finds the end of the first value wherever the pieces break.
TEST(JsonScannerTest, EndFoundAcrossPieces) {
  const std::string text = R"( {"a":[1,-2.5e+3,"x\"\u00e9"],"b":true} tail)";
  const size_t valueEnd = text.find(" tail");
  for (size_t piece = 1; piece <= text.size(); ++piece) {
    JsonScanner s;
    size_t offset = 0, used = 0;
    JsonScanner::Status st = JsonScanner::Status::More;
    while (offset < text.size() && st == JsonScanner::Status::More) {
      size_t n = std::min(piece, text.size() - offset);
      st = s.feed(text.data() + offset, n, &used);
      // The offset moves only while more input is wanted, so at the end it marks the start of the
      // last piece, and used counts from there. The value ends at 39: with pieces of 10, offset is
      // 30 and used is 9.
      if (st == JsonScanner::Status::More) offset += n;
    }
    ASSERT_EQ(st, JsonScanner::Status::Done) << piece;
    EXPECT_EQ(offset + used, valueEnd) << piece;
  }
}

// Where the pieces break changes nothing of the verdict: the same end, the
// same error, also for what the scanner passes over in runs (a long string,
// a control byte deep inside one, an escape at a run's end).
TEST(JsonScannerTest, SameVerdictWhateverThePieces) {
  const std::string longText(40, 'w');
  // The checks at the end of the test address these rows by index, so new rows belong at the end.
  // Row 2 holds an escaped backslash followed by an escaped quote, and the string must continue
  // past both.
  const std::vector<std::string> texts = {
      R"({"k":")" + longText + R"(","n":[true,false,null,-0.5E-7]} rest)",
      R"({"k":")" + longText + R"(\u00E9)" + longText + R"("})",
      R"({"k":")" + longText + R"(\\\")" + longText + R"("})",
      R"({"k":")" + longText + "\xC3\xA9" + longText + R"("})",
      "{\"k\":\"" + longText + "\x1f" + longText + "\"}",
      "{\"k\":\"" + longText + "\t\"}",
      R"({"k":")" + longText + R"(\q"})",
      R"({"k":")" + longText + R"(\u12G4"})",
      R"({"k":")" + longText,
      R"(["a",tru])",
      R"({"a" 1})",
      R"({"a":1,})",
      R"([1.e5])",
      R"(-)",
  };

  // Reduces a scan to one string, either the end position or the error text, so that verdicts from
  // different piece sizes can be compared directly.
  auto scan = [](const std::string& text, size_t piece) {
    JsonScanner s;
    size_t offset = 0, used = 0;
    JsonScanner::Status st = JsonScanner::Status::More;
    while (offset < text.size() && st == JsonScanner::Status::More) {
      const size_t n = std::min(piece, text.size() - offset);
      st = s.feed(text.data() + offset, n, &used);
      if (st == JsonScanner::Status::More) offset += n;
    }
    // Input that ran out is settled only by finish: an unclosed string becomes an error here, not
    // in feed.
    if (st == JsonScanner::Status::More) st = s.finish();
    if (st == JsonScanner::Status::Error) return "error: " + s.error();
    return "done at " + std::to_string(offset + used);
  };
  for (const std::string& text : texts) {
    const std::string whole = scan(text, text.size());
    for (size_t piece = 1; piece < text.size(); ++piece) ASSERT_EQ(scan(text, piece), whole) << text << " in pieces of " << piece;
  }
  // Agreement between piece sizes alone would also hold for a verdict that is consistently wrong,
  // so the results of some rows are fixed here.
  EXPECT_EQ(scan(texts[0], texts[0].size()), "done at " + std::to_string(texts[0].find(" rest")));
  EXPECT_EQ(scan(texts[2], texts[2].size()), "done at " + std::to_string(texts[2].size()));
  EXPECT_EQ(scan(texts[4], texts[4].size()), "error: invalid character '\\x1f' in string literal");
  EXPECT_EQ(scan(texts[5], texts[5].size()), "error: invalid character '\\t' in string literal");
  EXPECT_EQ(scan(texts[6], texts[6].size()), "error: invalid character 'q' in string escape code");
  EXPECT_EQ(scan(texts[7], texts[7].size()), "error: invalid character 'G' in \\u hexadecimal character escape");
  EXPECT_EQ(scan(texts[8], texts[8].size()), "error: unexpected EOF");
}

TEST(JsonScannerTest, TopLevelNumberEndsAtEndOfInput) {
  JsonScanner s;
  size_t used = 0;
  // A number has no closing character and another digit could follow, so feed must keep asking for
  // more. finish then decides: -12.5 is complete, while -12. still lacks a digit after the dot.
  EXPECT_EQ(s.feed("-12.5", 5, &used), JsonScanner::Status::More);
  EXPECT_EQ(s.finish(), JsonScanner::Status::Done);
  JsonScanner t;
  EXPECT_EQ(t.feed("-12.", 4, &used), JsonScanner::Status::More);
  EXPECT_EQ(t.finish(), JsonScanner::Status::Error);
  EXPECT_EQ(t.error(), "unexpected EOF");
}

// Random texts, escapes and broken UTF-8 included: whatever the reader
// accepts, written back and read again, gives the same record.
TEST(NotificationReading, WrittenBackReadsTheSame) {
  uint32_t state = 12345;
  // Unsigned arithmetic wraps by definition, so the sequence is the same on each platform. The
  // shift keeps the upper 16 bits because the low bits of such a generator repeat after short
  // periods.
  auto next = [&] { return (state = state * 1103515245 + 12345) >> 16; };
  // These are fragments of JSON source, each complete in itself: no bare quote, raw control byte
  // or half escape. Any sequence of them is therefore a valid string body, and the first read has
  // to succeed.
  const char* pieces[] = {"a", "<", "&", "\\\"", "\\\\", "\\n", "\\u00e9", "\\ud83d\\ude00", "\\ud800",
                          "\xff", "\xc3", "\xc3\xa9", "\xe2\x80\xa8", "\xed\xa0\x80", "\x7f", "\\u0001",
                          "/", "\\/", " ", "\\t"};
  int accepted = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    for (unsigned i = 0, n = next() % 12; i < n; ++i) text += pieces[next() % std::size(pieces)];
    const std::string in = R"({"_id":")" + text + R"(","user":{"name":")" + text + R"("}})";
    Notification first;
    ASSERT_FALSE(decodeNotification(in, first)) << in;
    std::string out;
    ASSERT_FALSE(encodeNotification(first, out));
    Notification second;
    ASSERT_FALSE(decodeNotification(out, second)) << out;
    // Records are compared, not texts, since the first read normalizes: a raw FF byte becomes
    // U+FFFD, and from then on the value has to stay stable.
    EXPECT_EQ(first, second) << in;
    ++accepted;
  }
  EXPECT_EQ(accepted, 5000);
}

// Arbitrary bytes: the reader always answers, and an accepted message is one
// the scanner accepts too.
TEST(NotificationReading, ArbitraryBytes) {
  uint32_t state = 777;
  auto next = [&] { return (state = state * 1103515245 + 12345) >> 16; };
  const char alphabet[] = "{}[]\",:\\u0123456789abcdefnultrsATZ.-+e \xff\xc3\xed";
  for (int round = 0; round < 20000; ++round) {
    // Odd rounds begin inside an object, so that random bytes also reach the reading of a member
    // value rather than failing at the first character.
    std::string s = round % 2 ? R"({"_id":)" : "";
    // The subtraction leaves out the terminating NUL of the array.
    for (unsigned i = 0, n = next() % 40; i < n; ++i) s.push_back(alphabet[next() % (sizeof alphabet - 1)]);
    Notification n;
    Error e = decodeNotification(s, n);
    JsonScanner scanner;
    size_t used = 0;
    JsonScanner::Status st = scanner.feed(s.data(), s.size(), &used);
    if (st == JsonScanner::Status::More) st = scanner.finish();
    if (!e) {
      // The implication runs one way: the scanner may finish on text the reader refuses, such as a
      // bare 12, which is valid JSON of the wrong kind.
      EXPECT_EQ(st, JsonScanner::Status::Done) << s;
    } else {
      EXPECT_FALSE(e.text().empty()) << s;
    }
  }
}

}  // namespace
}  // namespace nr

// Signed tokens: the strict base64url, the checks a library would not let a
// test make (a doubled "alg", "crit", claims given twice, escapes in "sub"),
// and where a handshake's token is looked for.
#include "auth/jwt.h"

#include <gtest/gtest.h>

#include "websocket/http_answer.h"

namespace nr {
namespace {

using jwt::Fault;

// A final group of two characters carries 12 bits for one byte, so its last 4 bits must be zero: Q
// is 010000 and passes, R is 010001 and is refused. A group of three carries 18 bits for two
// bytes, which leaves 2 bits to check in the same way.
TEST(Jwt, Base64Url) {
  struct Case {
    const char* in;
    bool ok;
    // Compared only for rows with ok set; what a refused input leaves in the output is not
    // checked.
    std::string out;
  } cases[] = {
      {"", true, ""},
      {"YQ", true, "a"},
      {"YWI", true, "ab"},
      {"YWJj", true, "abc"},
      {"-_8", true, "\xfb\xff"},
      {"YR", false, ""},     // trailing bits set: "YQ" is the only encoding of "a"
      {"YWJ", false, ""},    // the same for two bytes
      {"YQ==", false, ""},   // padding
      {"Y", false, ""},      // one character holds no whole byte
      {"+/8", false, ""},    // the other alphabet
      {"YW Jj", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    EXPECT_EQ(jwt::decodeBase64Url(c.in, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.out);
      // Encoding the result must give back the very same text, which holds only if each byte
      // string has a single accepted spelling.
      EXPECT_EQ(jwt::encodeBase64Url(out), c.in);
    }
  }
}

// Builds a correctly signed token from raw JSON text, so a row can hold JSON that is malformed or
// repeats a key and still get past the signature check. The default key is the one Verify passes
// to verifyHs256; a row that gives another key must end in BadSignature.
std::string signed_(const std::string& header, const std::string& claims, const std::string& key = "k") {
  const std::string input = jwt::encodeBase64Url(header) + "." + jwt::encodeBase64Url(claims);
  // The HMAC covers the encoded header and claims with the dot between them, not the JSON itself.
  return input + "." + jwt::encodeBase64Url(jwt::hmacSha256(key, input));
}

// Times are checked against a fixed clock with 30 seconds of leeway. An exp of 1699999970 plus 30
// equals now and still passes, while 1699999969 falls one second short and is Expired. An nbf of
// 1700000031 less 30 is one second ahead of now, so it is NotYetValid.
TEST(Jwt, Verify) {
  const double now = 1700000000;
  // Shared by the rows that vary only the claims, so that their result cannot come from the
  // header.
  const std::string hs = R"({"alg":"HS256","typ":"JWT"})";
  struct Case {
    const char* name;
    std::string token;
    // The user id the token must belong to, compared exactly: a trailing space in sub is enough
    // for OtherUser. A missing sub is Malformed even when this id is empty, so absence never
    // counts as a match. The number 42 is likewise not taken for the id "42". Since fault follows
    // this field, a row has to spell the id out despite the default.
    std::string user = "u42";
    Fault fault;
  } cases[] = {
      {"valid", signed_(hs, R"({"sub":"u42","exp":1700000100})"), "u42", Fault::None},
      {"a fractional exp", signed_(hs, R"({"sub":"u42","exp":1700000000.5})"), "u42", Fault::None},
      {"escapes in sub", signed_(hs, R"({"sub":"\u00e9\ud83d\ude00\n","exp":1700000100})"), "\xc3\xa9\xf0\x9f\x98\x80\n",
       Fault::None},
      {"other claims of every kind", signed_(hs, R"({"sub":"u42","exp":1700000100,"a":[1,{"b":null}],"c":true})"),
       "u42", Fault::None},
      {"alg twice", signed_(R"({"alg":"HS256","alg":"HS256"})", R"({"sub":"u42","exp":1700000100})"), "u42",
       Fault::BadAlgorithm},
      {"alg in another case", signed_(R"({"alg":"hs256"})", R"({"sub":"u42","exp":1700000100})"), "u42",
       Fault::BadAlgorithm},
      {"alg not a string", signed_(R"({"alg":256})", R"({"sub":"u42","exp":1700000100})"), "u42",
       Fault::BadAlgorithm},
      {"crit", signed_(R"({"alg":"HS256","crit":["x"],"x":1})", R"({"sub":"u42","exp":1700000100})"), "u42",
       Fault::BadAlgorithm},
      {"header not an object", signed_(R"(["HS256"])", R"({"sub":"u42","exp":1700000100})"), "u42", Fault::Malformed},
      {"trailing bytes after the claims", signed_(hs, R"({"sub":"u42","exp":1700000100}x)"), "u42", Fault::Malformed},
      {"exp twice", signed_(hs, R"({"sub":"u42","exp":1700000100,"exp":1})"), "u42", Fault::Malformed},
      {"sub twice", signed_(hs, R"({"sub":"u42","sub":"u42","exp":1700000100})"), "u42", Fault::Malformed},
      {"sub a number", signed_(hs, R"({"sub":42,"exp":1700000100})"), "42", Fault::Malformed},
      {"nbf a string", signed_(hs, R"({"sub":"u42","exp":1700000100,"nbf":"1"})"), "u42", Fault::Malformed},
      {"exp null", signed_(hs, R"({"sub":"u42","exp":null})"), "u42", Fault::NoExpiry},
      {"a lone surrogate", signed_(hs, R"({"sub":"\udc00","exp":1700000100})"), "u42", Fault::Malformed},
      {"a leading zero", signed_(hs, R"({"sub":"u42","exp":01700000100})"), "u42", Fault::Malformed},
      {"expired at the leeway's end", signed_(hs, R"({"sub":"u42","exp":1699999969})"), "u42", Fault::Expired},
      {"just within the leeway", signed_(hs, R"({"sub":"u42","exp":1699999970})"), "u42", Fault::None},
      {"not before, past the leeway", signed_(hs, R"({"sub":"u42","exp":1700000100,"nbf":1700000031})"), "u42",
       Fault::NotYetValid},
      {"another key", signed_(hs, R"({"sub":"u42","exp":1700000100})", "other"), "u42", Fault::BadSignature},
      {"a user id with a trailing space", signed_(hs, R"({"sub":"u42 ","exp":1700000100})"), "u42",
       Fault::OtherUser},
      {"no sub: nobody's token", signed_(hs, R"({"exp":1700000100})"), "u42", Fault::Malformed},
      {"no sub, an empty user id", signed_(hs, R"({"exp":1700000100})"), "", Fault::Malformed},
      {"exp in the year 9999", signed_(hs, R"({"sub":"u42","exp":253402300799})"), "u42", Fault::None},
      {"exp far beyond any clock", signed_(hs, R"({"sub":"u42","exp":1e308})"), "u42", Fault::None},
      {"four parts", signed_(hs, R"({"sub":"u42","exp":1700000100})") + ".x", "u42", Fault::Malformed},
      {"too long", std::string(jwt::kMaxToken + 1, 'A'), "u42", Fault::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const jwt::Result r = jwt::verifyHs256(c.token, "k", c.user, now, 30);
    EXPECT_EQ(r.fault, c.fault);
    if (c.fault == Fault::None) {
      // Holds for the row whose exp is 30 seconds before now too, so expiresAt has to include the
      // leeway and is not the bare exp claim. The row with exp 1e308 checks that a huge value does
      // not wrap round to a time in the past.
      EXPECT_GE(r.expiresAt, now);
    }
  }
}

// When a request carries several tokens, the subprotocol wins over the Authorization header, and
// the header over the query. In the subprotocol list the token is the entry right after "bearer",
// with the spaces around it dropped.
TEST(Jwt, WhereTheTokenIs) {
  struct Case {
    const char* name;
    // Rows fill this with designated initializers, which must follow the order in which the fields
    // are declared: target, authorization, wsProtocol.
    http::RequestView req;
    http::TokenSource source;
    std::string token;
  } cases[] = {
      {"none", {.target = "/ws/u"}, http::TokenSource::None, ""},
      {"query", {.target = "/ws/u?a=1&token=t.o.k#x"}, http::TokenSource::Query, "t.o.k"},
      {"query, percent-encoded", {.target = "/ws/u?token=t%2Eo"}, http::TokenSource::Query, "t.o"},
      {"query, a broken escape", {.target = "/ws/u?token=t%2"}, http::TokenSource::Query, "%"},
      {"query, '+' as a space", {.target = "/ws/u?token=t+o"}, http::TokenSource::Query, "t o"},
      {"a key that only ends in token", {.target = "/ws/u?xtoken=t"}, http::TokenSource::None, ""},
      {"subprotocol", {.target = "/ws/u", .wsProtocol = "chat, bearer ,  t.o.k , other"},
       http::TokenSource::Subprotocol, "t.o.k"},
      {"bearer last in the list", {.target = "/ws/u", .wsProtocol = "bearer"}, http::TokenSource::None, ""},
      {"header", {.target = "/ws/u", .authorization = "Bearer  t.o.k "}, http::TokenSource::Header, "t.o.k"},
      {"another scheme", {.target = "/ws/u", .authorization = "Basic dTpw"}, http::TokenSource::None, ""},
      {"subprotocol before header before query",
       {.target = "/ws/u?token=q", .authorization = "Bearer h", .wsProtocol = "bearer, s"},
       http::TokenSource::Subprotocol, "s"},
      {"header before query", {.target = "/ws/u?token=q", .authorization = "Bearer h"}, http::TokenSource::Header,
       "h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string token;
    EXPECT_EQ(http::findToken(c.req, token), c.source);
    // Checked for the None rows as well: where no token is found, the output string must still be
    // empty.
    EXPECT_EQ(token, c.token);
  }
}

}  // namespace
}  // namespace nr

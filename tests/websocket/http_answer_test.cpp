/*
 * Runs the request handling as plain functions, with no server or socket. One part parses header
 * text with Beast and flattens it into a RequestView; the next takes a target to its raw path and
 * then to a user id. The decision tests skip the parser: they build views by hand, pass them to
 * handleRequest with a list of trusted origins and compare the whole answer. The banner tests
 * compare text the same way, down to the column. Tests share no state, and each table row carries
 * a label that a failing check prints.
 */
#include "websocket/http_answer.h"

#include <gtest/gtest.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "server/banner.h"
#include "websocket/request_view.h"

namespace nr::http {
namespace {

// The last non-empty list element decides, compared as a whole token in any case. "chunked,"
// passes because the empty element after the comma is skipped, " , " has no element left and
// fails, and "x-chunked" shows that a matching suffix is not enough.
TEST(HttpRequest, TransferEncodingMustEndInChunked) {
  const std::pair<const char*, bool> cases[] = {
      {"chunked", true},         {"CHUNKED", true},        {"gzip, chunked", true},  {"gzip,chunked ", true},
      {"gzip", false},           {"chunked, gzip", false}, {"chunkedx", false},      {"", false},
      {"chunked,", true},        {" , ", false},           {"x-chunked", false},     {"chunked,gzip,chunked", true},
  };
  for (const auto& [values, ok] : cases) EXPECT_EQ(lastCodingIsChunked(values), ok) << values;
}

// The fields the handling reads, as the parser leaves them: the first of
// each name (whatever its case, empty or not), and every
// Sec-WebSocket-Protocol field joined in order.
TEST(HttpRequest, ViewTakesTheFirstFieldOfEachName) {
  struct Case {
    const char* fields;
    // The rows below fill these by position, so the order here must stay as it is. An absent field
    // is expected as "", the same as one sent empty.
    const char *origin, *connection, *upgrade, *key, *version, *authorization, *protocols, *acrh;
  };
  // In the third row the empty first Origin wins over the later one, so the result is "". In the
  // fourth, three protocol fields with another field between them join with ", ": "bearer", "tok,
  // v2" and "last" give "bearer, tok, v2, last".
  const Case cases[] = {
      {"Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: k==\r\nSec-WebSocket-Version: 13\r\n",
       "", "Upgrade", "websocket", "k==", "13", "", "", ""},
      {"origin: https://a\r\nORIGIN: https://b\r\nUpgrade: one\r\nupgrade: two\r\n", "https://a", "", "one", "", "",
       "", "", ""},
      {"Origin:\r\nOrigin: https://late\r\nAuthorization: Bearer x\r\nAuthorization: Bearer y\r\n", "", "", "", "", "",
       "Bearer x", "", ""},
      {"Sec-WebSocket-Protocol: bearer\r\nX-Other: 1\r\nsec-websocket-protocol: tok, v2\r\n"
       "Sec-WebSocket-Protocol: last\r\n",
       "", "", "", "", "", "", "bearer, tok, v2, last", ""},
      {"Sec-WebSocket-Protocol: only\r\nAccess-Control-Request-Headers: a, b\r\n", "", "", "", "", "", "", "only",
       "a, b"},
  };
  for (const auto& c : cases) {
    boost::beast::http::request_parser<boost::beast::http::empty_body> parser;
    // Each fields text ends its own last line with CRLF, so the CRLF added here is the blank line
    // that ends the header. Without it is_header_done() would stay false.
    const std::string text = std::string("GET /ws/u HTTP/1.1\r\nHost: h\r\n") + c.fields + "\r\n";
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(text), ec);
    ASSERT_FALSE(ec) << c.fields << ec.message();
    ASSERT_TRUE(parser.is_header_done()) << c.fields;
    const RequestView v = requestView(parser.get().base());
    EXPECT_EQ(v.method, "GET");
    EXPECT_EQ(v.target, "/ws/u");
    EXPECT_EQ(v.origin, c.origin) << c.fields;
    EXPECT_EQ(v.connection, c.connection) << c.fields;
    EXPECT_EQ(v.upgrade, c.upgrade) << c.fields;
    EXPECT_EQ(v.wsKey, c.key) << c.fields;
    EXPECT_EQ(v.wsVersion, c.version) << c.fields;
    EXPECT_EQ(v.authorization, c.authorization) << c.fields;
    EXPECT_EQ(v.wsProtocol, c.protocols) << c.fields;
    EXPECT_EQ(v.accessControlRequestHeaders, c.acrh) << c.fields;
  }
}

// The first step drops scheme, host, query and fragment but keeps case, escapes and trailing
// slashes. The second matches the prefix in any case and wants exactly one non-empty segment,
// ignoring slashes after it: "/WS/AliCe" gives "AliCe", while "/ws//bob" and "/ws/bob/more" give
// no match.
TEST(HttpRoute, RawPathAndUserIds) {
  struct Case {
    const char* target;
    const char* raw;
    const char* userId;  // nullptr: the route does not match
  };
  const Case cases[] = {
      {"/ws/alice", "/ws/alice", "alice"},
      {"/WS/AliCe", "/WS/AliCe", "AliCe"},
      {"/ws/alice/", "/ws/alice/", "alice"},
      {"/ws/alice///", "/ws/alice///", "alice"},
      {"/ws/a%20b.c-d:e?x=1#f", "/ws/a%20b.c-d:e", "a%20b.c-d:e"},
      {"/ws/\xc3\xa9", "/ws/\xc3\xa9", "\xc3\xa9"},
      {"http://host:8088/ws/bob?q", "/ws/bob", "bob"},
      // An absolute-form target without a path: the query or fragment is
      // not part of the path, whatever it holds.
      {"http://h?x=/ws/victim", "/", nullptr},
      {"http://h#/ws/victim", "/", nullptr},
      {"http://h", "/", nullptr},
      {"/ws/", "/ws/", nullptr},
      {"/ws", "/ws", nullptr},
      {"/ws//", "/ws//", nullptr},
      {"/ws//bob", "/ws//bob", nullptr},
      {"/ws/bob/more", "/ws/bob/more", nullptr},
      {"/wsx/bob", "/wsx/bob", nullptr},
      {"//ws/bob", "//ws/bob", nullptr},
      {"/", "/", nullptr},
  };
  for (const auto& c : cases) {
    std::string_view raw = rawPath(c.target);
    EXPECT_EQ(raw, c.raw) << c.target;
    std::string_view id;
    const bool matched = matchUserRoute(raw, id);
    EXPECT_EQ(matched, c.userId != nullptr) << c.target;
    // A row without a match holds a null userId, which must not be compared as a string.
    if (c.userId && matched) {
      EXPECT_EQ(id, c.userId) << c.target;
    }
  }
}

// A request that meets every condition for an upgrade, so a test that changes one field knows what
// caused the refusal. The token list in connection and the mixed case in upgrade are deliberate:
// both must be accepted. The key is the sample from RFC 6455, whose accept value is known.
RequestView upgradeRequest(std::string_view method, std::string_view target) {
  return {.method = method, .target = target, .origin = "https://app.example",
          .accessControlRequestHeaders = "", .connection = "keep-alive, Upgrade", .upgrade = "WebSocket",
          .wsVersion = "13", .wsKey = "dGhlIHNhbXBsZSBub25jZQ=="};
}

// The rows also fix the order of the checks. An unknown method is refused first, without CORS
// headers even for a trusted origin; OPTIONS is answered before routing, so "/nowhere" gives 204;
// then come 404, 405, 426 and 101.
TEST(HttpRoute, Decisions) {
  const std::vector<std::string> trusted = {"https://app.example"};
  struct Case {
    const char* name;
    RequestView req;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  RequestView noUpgrade = upgradeRequest("GET", "/ws/alice");
  noUpgrade.upgrade = "";
  // Keeps all the upgrade headers, so the method alone leads to 426.
  RequestView headUpgrade = upgradeRequest("HEAD", "/ws/alice");
  RequestView oldVersion = upgradeRequest("GET", "/ws/alice");
  oldVersion.wsVersion = "8";
  RequestView noKey = upgradeRequest("GET", "/ws/alice");
  noKey.wsKey = "";
  RequestView untrusted = upgradeRequest("GET", "/ws/alice");
  // Differs from the trusted origin only in case. Origins are compared exactly, so the allowed
  // origin comes back empty, yet the upgrade goes ahead.
  untrusted.origin = "https://APP.example";
  RequestView preflight = {.method = "OPTIONS", .target = "/nowhere", .origin = "https://app.example",
                           .accessControlRequestHeaders = "X-One, x-two"};
  const std::vector<std::pair<std::string, std::string>> cors = {
      {"Vary", "Origin"}, {"Access-Control-Allow-Origin", "https://app.example"}, {"Access-Control-Allow-Credentials", "true"}};
  // For a missing or untrusted origin the header is present with an empty value, not left out.
  const std::vector<std::pair<std::string, std::string>> corsEmpty = {
      {"Vary", "Origin"}, {"Access-Control-Allow-Origin", ""}, {"Access-Control-Allow-Credentials", "true"}};
  // Takes the list by value, so cors and corsEmpty stay unchanged for the other rows. Nested calls
  // append from the inside out: Upgrade, Connection, then the accept value.
  auto with = [](std::vector<std::pair<std::string, std::string>> h, std::pair<std::string, std::string> more) {
    h.push_back(std::move(more));
    return h;
  };
  const Case cases[] = {
      {"unknown method", {.method = "get", .target = "/ws/a", .origin = "https://app.example"}, 400, {}, "Invalid http method"},
      {"other unknown method", {.method = "BREW", .target = "/"}, 400, {}, "Invalid http method"},
      {"preflight",
       preflight,
       204,
       {{"Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers"},
        {"Access-Control-Allow-Origin", "https://app.example"},
        {"Access-Control-Allow-Methods", "GET,POST,HEAD,PUT,DELETE,PATCH"},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Allow-Headers", "X-One, x-two"}},
       ""},
      {"bare OPTIONS",
       {.method = "OPTIONS", .target = "*"},
       204,
       {{"Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers"},
        {"Access-Control-Allow-Origin", ""},
        {"Access-Control-Allow-Methods", "GET,POST,HEAD,PUT,DELETE,PATCH"},
        {"Access-Control-Allow-Credentials", "true"}},
       ""},
      {"not found", {.method = "DELETE", .target = "/a&b?x=<y>"}, 404, corsEmpty, "Cannot DELETE /a&b"},
      {"other method on the route", {.method = "POST", .target = "/ws/alice", .origin = "https://app.example"}, 405,
       with(cors, {"Allow", "GET, HEAD"}), "Method Not Allowed"},
      {"TRACE on the route", {.method = "TRACE", .target = "/WS/alice/"}, 405, with(corsEmpty, {"Allow", "GET, HEAD"}), "Method Not Allowed"},
      {"no upgrade headers", noUpgrade, 426, {{"Sec-Websocket-Version", "13"}}, "Upgrade Required"},
      {"HEAD never upgrades", headUpgrade, 426, {{"Sec-Websocket-Version", "13"}}, "Upgrade Required"},
      {"version 8 alone", oldVersion, 426, {{"Sec-Websocket-Version", "13"}}, "Upgrade Required"},
      {"empty key", noKey, 426, {{"Sec-Websocket-Version", "13"}}, "Upgrade Required"},
      {"accepted upgrade",
       upgradeRequest("GET", "/ws/alice"),
       101,
       with(with(with(cors, {"Upgrade", "websocket"}), {"Connection", "Upgrade"}),
            {"Sec-WebSocket-Accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}),
       ""},
      {"untrusted origin still upgrades",
       untrusted,
       101,
       with(with(with(corsEmpty, {"Upgrade", "websocket"}), {"Connection", "Upgrade"}),
            {"Sec-WebSocket-Accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}),
       ""},
  };
  for (const auto& c : cases) {
    Decision d = handleRequest(c.req, trusted);
    EXPECT_EQ(d.answer.status, c.status) << c.name;
    // Compares vectors, so the order, spelling and number of the headers count as well as their
    // values.
    EXPECT_EQ(d.answer.headers, c.headers) << c.name;
    EXPECT_EQ(d.answer.body, c.body) << c.name;
    EXPECT_EQ(d.upgrade, c.status == 101) << c.name;
  }
  // The table does not cover userId. The id keeps its case, and "%2F" stays encoded, so it does
  // not split the segment.
  Decision d = handleRequest(upgradeRequest("GET", "/Ws/MiXed%2F?q=1"), trusted);
  EXPECT_EQ(d.userId, "MiXed%2F");
}

TEST(Banner, PlainAndColoured) {
  const std::string plain = makeBanner({.nameAndVersion = "notify-relay v0.1.0", .port = "8088", .pid = 4572});
  std::string dashes;
  // Appended in a loop because the character takes several bytes in UTF-8 and std::string's fill
  // constructor repeats a single char. The inside of the box is 51 columns: the 19 characters of
  // the name get 16 spaces on each side.
  for (int i = 0; i < 51; ++i) dashes += "─";
  const std::string expected = "\n"
      " ┌" + dashes + "┐ \n"
      " │                notify-relay v0.1.0                │ \n"
      " │               http://127.0.0.1:8088               │ \n"
      " │       (bound on host 0.0.0.0 and port 8088)       │ \n"
      " │                                                   │ \n"
      " │ Handlers ............. 3  Processes ........... 1 │ \n"
      " │ Prefork ....... Disabled  PID .............. 4572 │ \n"
      " └" + dashes + "┘ \n\n";
  EXPECT_EQ(plain, expected);
  // A one-digit pid shows that the dots take up the slack: 14 dots and 4 digits before, 17 dots
  // and 1 digit now, 18 in both. Escape sequences must not count towards the width, so the padding
  // matches the plain banner.
  const std::string coloured = makeBanner({.nameAndVersion = "notify-relay v0.1.0", .port = "8088", .pid = 7, .colours = true});
  EXPECT_NE(coloured.find(" │ \x1b[90m"), 0u);
  // After a value the colour goes back to bright black, not to the terminal's default, so that the
  // rest of the frame keeps its colour. The reset comes only after the last corner.
  EXPECT_NE(coloured.find("\x1b[90m │                \x1b[96mnotify-relay v0.1.0\x1b[90m                │ \n"), std::string::npos);
  EXPECT_NE(coloured.find("Handlers ............. \x1b[96m3\x1b[90m  Processes ........... \x1b[96m1\x1b[90m │"), std::string::npos);
  EXPECT_NE(coloured.find("Prefork ....... Disabled  PID ...." + std::string(13, '.') + " \x1b[96m7\x1b[90m │"), std::string::npos);
  EXPECT_NE(coloured.find("┘\x1b[0m \n\n"), std::string::npos);
  // Every line starts bright black.
  size_t lines = 0;
  // Steps from one newline to the next and looks at the character after it. The banner opens with
  // a newline, so the first step lands on the top border; the empty line at the end stops the loop
  // before it is counted.
  for (size_t at = coloured.find('\n'); at + 1 < coloured.size(); at = coloured.find('\n', at + 1)) {
    if (coloured[at + 1] == '\n') break;
    EXPECT_EQ(coloured.compare(at + 1, 5, "\x1b[90m"), 0);
    ++lines;
  }
  // Two borders, three lines of text, one blank row and two rows of figures.
  EXPECT_EQ(lines, 8u);
}

}  // namespace
}  // namespace nr::http

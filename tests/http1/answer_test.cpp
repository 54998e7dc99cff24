/*
 * Pins the exact bytes of HTTP/1.1 answers: status line, header order, body and the fixed date
 * form. Most cases fill an Answer, serialise it through one helper with a constant date, and
 * compare the text, so a reordered header fails as surely as a wrong value.
 */
#include "http1/answer.h"

#include <gtest/gtest.h>

namespace nr::http {
namespace {

constexpr std::string_view kDate = "Mon, 14 Dec 2026 07:01:15 GMT";

// The flags are positional, in the order head, close, keepAlive; the fixed date keeps the expected
// strings independent of the clock.
std::string written(const Answer& a, bool head = false, bool close = false, bool keepAlive = false) {
  std::string out;
  writeAnswer(a, {.head = head, .close = close, .keepAlive = keepAlive, .date = kDate}, out);
  return out;
}

TEST(HttpAnswer, DateForm) {
  EXPECT_EQ(formatDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The clock moves, so only the length is checked: the form above is 29 characters for any date.
  EXPECT_EQ(currentDate().size(), 29u);
}

// The name is canonicalised where it is appended; what was there stays.
TEST(HttpAnswer, HeaderNameCapitalisation) {
  auto canonical = [](std::string_view name) {
    // The seven characters already there are deliberately miscased, so recasing the whole string
    // instead of the appended part would show.
    std::string out = "ab-cD: ";
    appendCanonicalHeaderName(out, name);
    EXPECT_EQ(out.substr(0, 7), "ab-cD: ") << name;
    return out.substr(7);
  };
  EXPECT_EQ(canonical("sec-websocket-accept"), "Sec-Websocket-Accept");
  EXPECT_EQ(canonical("Sec-WebSocket-Version"), "Sec-Websocket-Version");
  EXPECT_EQ(canonical("ACCESS-CONTROL-ALLOW-ORIGIN"), "Access-Control-Allow-Origin");
}

TEST(HttpAnswer, Forms) {
  Answer err;
  err.set("Vary", "Origin");
  err.error(404, "Cannot GET /x");
  EXPECT_EQ(written(err),
            "HTTP/1.1 404 Not Found\r\nDate: Mon, 14 Dec 2026 07:01:15 GMT\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 13\r\nVary: Origin\r\n\r\nCannot GET /x");
  // HEAD: the length of the body it would have had, and no body.
  EXPECT_EQ(written(err, true, true),
            "HTTP/1.1 404 Not Found\r\nDate: Mon, 14 Dec 2026 07:01:15 GMT\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 13\r\nVary: Origin\r\n"
            "Connection: close\r\n\r\n");
  // A 204 carries neither Content-Length nor Content-Type, while a header set to an empty value
  // still gets its line.
  Answer noContent;
  noContent.status = 204;
  noContent.set("Access-Control-Allow-Origin", "");
  EXPECT_EQ(written(noContent, false, false, true),
            "HTTP/1.1 204 No Content\r\nDate: Mon, 14 Dec 2026 07:01:15 GMT\r\n"
            "Access-Control-Allow-Origin: \r\nConnection: keep-alive\r\n\r\n");
  Answer tooBig;
  tooBig.error(413, "Request Entity Too Large");
  // 37 characters of status line plus CRLF make 39.
  EXPECT_EQ(written(tooBig).substr(0, 39), "HTTP/1.1 413 Request Entity Too Large\r\n");
  Answer empty;
  empty.status = 405;
  EXPECT_NE(written(empty).find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(written(empty).find("Content-Type"), std::string::npos);
}

TEST(HttpAnswer, AddingHeaderValues) {
  Answer a;
  a.add("Vary", "Origin");
  a.add("vary", "Origin");
  a.add("Vary", "Accept");
  // "Orig" is only a prefix of the listed "Origin", so a substring search for duplicates would
  // wrongly drop it.
  a.add("Vary", "Orig");
  EXPECT_EQ(*a.find("VARY"), "Origin, Accept, Orig");
}

}  // namespace
}  // namespace nr::http

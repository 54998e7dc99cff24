/*
 * Checks how the publisher API's HTTP requests and replies are read and written, with no socket
 * involved. Table rows are built into requests in memory, and readCall must turn each into either
 * a message to call or a finished error answer. The reply half compares bodies with exact JSON
 * text, so field order and spelling count too.
 */
#include "api/api_http.h"

#include <gtest/gtest.h>

#include "api/publisher.h"

namespace nr::api {
namespace {

TEST(ApiHttp, RequestsComeToACallOrAnAnswer) {
  // The loop runs to i <= kMaxItems, so the list holds one item more than allowed: 10001 when the
  // limit is the 10000 named in the expected error.
  const std::string many = [] {
    std::string s = "{\"items\":[";
    for (size_t i = 0; i <= kMaxItems; ++i) s += i ? ",{}" : "{}";
    return s + "]}";
  }();
  struct Case {
    const char* name;
    std::string method, target;
    std::optional<std::string> type;
    std::string body;
    int status;                 // 0: a call
    std::string errorHas = "";  // in the error text
  } cases[] = {
      {"publish", "POST", "/v1/publish", "application/json", R"({"notification":{"_id":"a"},"waitMs":5})", 0},
      {"proto names", "POST", "/v1/publish", "application/json", R"({"wait_ms":5})", 0},
      {"charset and case", "POST", "/v1/presence?x=1", "Application/JSON ; charset=utf-8", R"({"userIds":[]})", 0},
      {"batch", "POST", "/v1/publish-batch", "application/json", R"({"items":[{},{"waitMs":1}]})", 0},
      {"unknown path", "POST", "/v1/other", "application/json", "{}", 404, "/v1/other"},
      {"wrong method", "GET", "/v1/publish", "application/json", "{}", 405, "GET"},
      {"no content type", "POST", "/v1/publish", std::nullopt, "{}", 415},
      {"another content type", "POST", "/v1/publish", "application/jsonx", "{}", 415, "application/jsonx"},
      {"malformed", "POST", "/v1/publish", "application/json", "{", 400},
      {"unknown field", "POST", "/v1/publish", "application/json", R"({"bogus":1})", 400, "bogus"},
      {"wrong type", "POST", "/v1/presence", "application/json", R"({"userIds":[{}]})", 400, "user_ids"},
      {"wait too long", "POST", "/v1/publish", "application/json", R"({"waitMs":60001})", 400, "wait_ms"},
      {"a batch item's wait", "POST", "/v1/publish-batch", "application/json", R"({"items":[{},{"waitMs":70000}]})",
       400, "items[1].wait_ms"},
      {"too many items", "POST", "/v1/publish-batch", "application/json", many, 400, "items: at most 10000"},
      {"not UTF-8", "POST", "/v1/\xff", "application/json", "{}", 404, "%FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r{c.method, c.target, std::nullopt, c.body};
    if (c.type) r.contentType = *c.type;
    HttpCall call = readCall(r);
    if (c.status == 0) {
      // ASSERT leaves the whole test, so a failure here also skips the rows after it; the body is
      // read only when an answer does exist.
      ASSERT_FALSE(call.answer) << call.answer->body;
      ASSERT_TRUE(call.message);
      continue;
    }
    ASSERT_TRUE(call.answer);
    EXPECT_FALSE(call.message);
    EXPECT_EQ(call.answer->status, c.status);
    EXPECT_EQ(call.answer->contentType, "application/json");
    // rfind with position 0 matches only at the start of the body.
    EXPECT_EQ(call.answer->body.rfind("{\"error\":\"", 0), 0u) << call.answer->body;
    // Field errors use the proto spelling with a zero-based index: waitMs in the second item is
    // reported as items[1].wait_ms.
    EXPECT_NE(call.answer->body.find(c.errorHas), std::string::npos) << call.answer->body;
    if (c.status == 405) {
      EXPECT_EQ(*call.answer->find("allow"), "POST");
    }
  }
}

// Fields left at zero or empty must still appear in the JSON.
TEST(ApiHttp, RepliesShowEveryFieldDefaultsIncluded) {
  v1::PublishReply r;
  r.set_local_connections(2);
  EXPECT_EQ(replyAnswer(r).body, R"({"localConnections":2,"nodes":0,"delivered":0,"complete":false})");
  v1::PresenceReply p;
  EXPECT_EQ(replyAnswer(p).body, R"({"users":[]})");
  EXPECT_EQ(errorAnswer(400, "a \"quote\"\n").body, R"({"error":"a \"quote\"\n"})");
}

}  // namespace
}  // namespace nr::api

// The gRPC session driven with bytes alone: an nghttp2 client session on the
// other side, time passed in by hand, no sockets and no timers.
#include "servegrpc/grpc_session.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nr::grpc {
namespace {

using namespace std::chrono_literals;

// A gRPC client as an nghttp2 client session, fed and drained by hand.
class Client {
 public:
  struct Result {
    std::map<std::string, std::string> headers, trailers;
    std::string data;
    uint32_t reset = 0xFFFFFFFF;  // RST_STREAM code, if any
    bool closed = false;
  };

  Client() {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl,
                uint8_t, void* user) {
          auto& r = static_cast<Client*>(user)->results[f->hd.stream_id];
          auto& into = r.headers.count(":status") && f->headers.cat == NGHTTP2_HCAT_HEADERS ? r.trailers : r.headers;
          into[std::string(reinterpret_cast<const char*>(n), nl)] = std::string(reinterpret_cast<const char*>(v), vl);
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* user) {
          static_cast<Client*>(user)->results[id].data.append(reinterpret_cast<const char*>(d), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, [](nghttp2_session*, const nghttp2_frame* f, void* user) {
      auto* c = static_cast<Client*>(user);
      if (f->hd.type == NGHTTP2_RST_STREAM) c->results[f->hd.stream_id].reset = f->rst_stream.error_code;
      if (f->hd.type == NGHTTP2_GOAWAY) {
        c->goaway = f->goaway.error_code;
        c->goawayText.assign(reinterpret_cast<const char*>(f->goaway.opaque_data), f->goaway.opaque_data_len);
      }
      if (f->hd.type == NGHTTP2_PING && !(f->hd.flags & NGHTTP2_FLAG_ACK)) ++c->pingsReceived;
      return 0;
    });
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, [](nghttp2_session*, int32_t id, uint32_t, void* user) {
      static_cast<Client*>(user)->results[id].closed = true;
      return 0;
    });
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Client() { nghttp2_session_del(session_); }

  using Fields = std::vector<std::pair<std::string, std::string>>;

  // A call with the given message bytes (prefix included) sent as DATA, the
  // stream ended after them when `end`.
  int32_t call(std::string message, std::string path = std::string(kMethodPath),
               std::string contentType = "application/grpc", std::string encoding = "", bool end = true) {
    Fields fields = {{":method", "POST"}, {":scheme", "http"}, {":path", path}, {":authority", "relay"},
                     {"content-type", contentType}};
    if (!encoding.empty()) fields.emplace_back("grpc-encoding", encoding);
    return request(fields, std::move(message), end);
  }

  // A request with exactly these header fields, in this order; trailers, if
  // any, end the stream after the body.
  int32_t request(const Fields& fields, std::string body, bool end = true, const Fields& trailers = {}) {
    // The body keeps the fields: nghttp2 refers to the names until they are sent.
    auto b = std::make_unique<Body>(Body{std::move(body), 0, end, fields, trailers});
    std::vector<nghttp2_nv> nva = b->nva(b->headers);
    nghttp2_data_provider provider{};
    provider.source.ptr = b.get();
    provider.read_callback = [](nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                                nghttp2_data_source* src, void*) -> ssize_t {
      auto* b = static_cast<Body*>(src->ptr);
      const size_t n = std::min(length, b->bytes.size() - b->sent);
      memcpy(buf, b->bytes.data() + b->sent, n);
      b->sent += n;
      if (b->sent == b->bytes.size()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        if (!b->end || !b->trailers.empty()) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        if (!b->trailers.empty()) {
          std::vector<nghttp2_nv> t = b->nva(b->trailers);
          nghttp2_submit_trailer(session, id, t.data(), t.size());
        }
      }
      return static_cast<ssize_t>(n);
    };
    const int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
    bodies_.push_back(std::move(b));
    return id;
  }

  void ping() { nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr); }

  std::string output() {
    std::string out;
    const uint8_t* data;
    ssize_t n;
    while ((n = nghttp2_session_mem_send(session_, &data)) > 0) out.append(reinterpret_cast<const char*>(data), n);
    return out;
  }
  void input(const std::string& bytes) {
    ASSERT_EQ(nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }

  std::map<int32_t, Result> results;
  uint32_t goaway = 0xFFFFFFFF;
  std::string goawayText;
  int pingsReceived = 0;

 private:
  struct Body {
    std::string bytes;
    size_t sent;
    bool end;
    Fields headers, trailers;
    std::vector<nghttp2_nv> nva(const Fields& fields) {
      std::vector<nghttp2_nv> out;
      for (const auto& [n, v] : fields)
        // Names as they are: copied, nghttp2 would lower-case them.
        out.push_back({(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME});
      return out;
    }
  };
  nghttp2_session* session_;
  std::vector<std::unique_ptr<Body>> bodies_;
};

std::string framed(const std::string& message, uint8_t flag = 0) {
  const uint32_t n = static_cast<uint32_t>(message.size());
  std::string out{static_cast<char>(flag), static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                  static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + message;
}

struct Calls : Session::Handler {
  void onCall(int32_t stream, NotificationGrpcRequest request) override {
    calls.emplace_back(stream, std::move(request));
    if (session && atOnce) session->complete(stream);
  }
  // The Relay service: the message echoed back reversed, or, for an empty
  // one, a status.
  void onRelayCall(int32_t stream, RelayMethod method, std::string_view message) override {
    relayCalls.emplace_back(method, std::string(message));
    if (message.empty()) session->fail(stream, {3, "items: at most 10000, got 10001"});
    else session->reply(stream, std::string(message.rbegin(), message.rend()));
  }
  std::vector<std::pair<RelayMethod, std::string>> relayCalls;
  std::vector<std::pair<int32_t, NotificationGrpcRequest>> calls;
  Session* session = nullptr;
  bool atOnce = true;
};

// A session with its client; exchange() passes bytes both ways until neither
// side has anything more to say.
struct Pair {
  explicit Pair(Session::Service service = Session::Service::Notification, std::string_view callerToken = {})
      : t0(Clock::now()), session(calls, &counters, t0, callerToken, service) {
    calls.session = &session;
  }
  bool exchange(Clock::time_point now) {
    for (int i = 0; i < 100; ++i) {
      const std::string up = client.output();
      if (!up.empty() && !session.receive(reinterpret_cast<const uint8_t*>(up.data()), up.size(), now)) return false;
      std::string down;
      if (!session.takeOutput(down, 1 << 20)) return false;
      if (up.empty() && down.empty()) return true;
      client.input(down);
    }
    return true;
  }
  bool exchange() { return exchange(t0); }

  Clock::time_point t0;
  Calls calls;
  Counters counters;
  Client client;
  Session session;
};

TEST(GrpcSession, AnswersToCalls) {
  NotificationGrpcRequest req;
  req.set_mainuid("u42");
  req.set__id("a91");
  const std::string good = req.SerializeAsString();
  const std::string tooLong("\0\0\x40\0\x01", 5);  // 4 MiB + 1 announced
  const std::string kPath(kMethodPath);
  struct Case {
    const char* name;
    std::string message;
    int http;  // :status
    int code;  // grpc-status, in the headers or the trailers
    std::string text;
    bool called = false;
    std::string path = std::string(kMethodPath), contentType = "application/grpc", encoding = "";
  } cases[] = {
      {"a call", framed(good), 200, 0, "", true},
      {"an empty message", framed(""), 200, 0, "", true},
      {"unknown method", framed(good), 200, 12, "unknown method Other for service NotificationGrpcService", false,
       "/NotificationGrpcService/Other"},
      {"wrong content type", framed(good), 415, 3, "invalid gRPC request content-type \"text/plain\"", false, kPath,
       "text/plain"},
      {"unknown encoding", framed(good), 200, 12, "grpc: Decompressor is not installed for grpc-encoding \"snappy\"",
       false, kPath, "application/grpc", "snappy"},
      {"identity encoding", framed(good), 200, 0, "", true, kPath, "application/grpc+proto", "identity"},
      {"compressed flag", framed(good, 1), 200, 13, "grpc: compressed flag set with identity or empty encoding"},
      {"other flag", framed(good, 7), 200, 13, "grpc: received unexpected payload format 7"},
      {"too large", tooLong, 200, 8, "grpc: received message larger than max (4194305 vs. 4194304)"},
      {"undecodable", framed("\x1a\x05" "ab"), 200, 13,
       "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data"},
      {"no message", "", 200, 13, "grpc: error unmarshalling request: EOF"},
      {"a cut prefix", std::string("\0\0", 2), 200, 13, "grpc: error unmarshalling request: EOF"},
      {"a cut message", framed(good).substr(0, 8), 200, 13, "grpc: error unmarshalling request: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    const int32_t id = p.client.call(c.message, c.path, c.contentType, c.encoding);
    ASSERT_TRUE(p.exchange());
    const auto& r = p.client.results[id];
    EXPECT_EQ(r.headers.count(":status") ? r.headers.at(":status") : "", std::to_string(c.http));
    const auto& status = r.trailers.count("grpc-status") ? r.trailers : r.headers;
    EXPECT_EQ(status.count("grpc-status") ? status.at("grpc-status") : "", std::to_string(c.code));
    EXPECT_EQ(status.count("grpc-message") ? status.at("grpc-message") : "", c.text);
    EXPECT_EQ(p.calls.calls.size(), c.called ? 1u : 0u);
    if (c.called) {
      EXPECT_EQ(r.data, std::string(5, '\0'));  // the empty reply
      EXPECT_EQ(p.calls.calls[0].second.SerializeAsString(), c.message.substr(5));
    }
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(p.counters.grpcTotal(c.code), 1u);
    EXPECT_FALSE(p.session.finished());
  }
}

TEST(GrpcSession, TheRelayServiceTakesItsThreeMethodsAndAnswersWithAReplyOrAStatus) {
  const std::string big(70000, 'b');  // a reply in several DATA frames
  struct Case {
    const char* name;
    std::string path, message;
    int code;
    std::string text, reply;
  } cases[] = {
      {"publish", "/notifyrelay.v1.Relay/Publish", "abc", 0, "", "cba"},
      {"batch, no leading slash", "notifyrelay.v1.Relay/PublishBatch", big, 0, "", big},
      {"presence", "/notifyrelay.v1.Relay/Presence", "xy", 0, "", "yx"},
      {"refused by the service", "/notifyrelay.v1.Relay/Presence", "", 3, "items: at most 10000, got 10001", ""},
      {"unknown method", "/notifyrelay.v1.Relay/Subscribe", "abc", 12,
       "unknown method Subscribe for service notifyrelay.v1.Relay", ""},
      {"the notification method", std::string(kMethodPath), "abc", 12,
       "unknown service NotificationGrpcService", ""},
  };
  const RelayMethod methods[] = {RelayMethod::Publish, RelayMethod::PublishBatch, RelayMethod::Presence,
                                 RelayMethod::Presence};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Pair p(Session::Service::Relay);
    const int32_t id = p.client.call(framed(c.message), c.path);
    ASSERT_TRUE(p.exchange());
    const auto& r = p.client.results[id];
    const auto& status = r.trailers.count("grpc-status") ? r.trailers : r.headers;
    EXPECT_EQ(status.at("grpc-status"), std::to_string(c.code));
    EXPECT_EQ(status.count("grpc-message") ? status.at("grpc-message") : "", c.text);
    EXPECT_TRUE(p.calls.calls.empty());
    if (i < std::size(methods)) {
      ASSERT_EQ(p.calls.relayCalls.size(), 1u);
      EXPECT_EQ(p.calls.relayCalls[0].first, methods[i]);
      EXPECT_EQ(p.calls.relayCalls[0].second, c.message);
    } else {
      EXPECT_TRUE(p.calls.relayCalls.empty());
    }
    if (c.code == 0) {
      EXPECT_EQ(r.data, framed(c.reply));
    }
    EXPECT_TRUE(r.closed);
  }
}

// The request rules of HTTP/2: a stream that breaks one is reset with
// PROTOCOL_ERROR, before the call is made when the fault is in its headers.
// The method path's leading '/' is optional.
TEST(GrpcSession, RequestRules) {
  NotificationGrpcRequest req;
  req.set_mainuid("u42");
  const std::string call = framed(req.SerializeAsString());
  using Fields = Client::Fields;
  const std::string kPath(kMethodPath);
  const Fields base = {{":method", "POST"}, {":scheme", "http"}, {":path", kPath}, {":authority", "relay"},
                       {"content-type", "application/grpc"}};
  auto without = [&](const std::string& name) {
    Fields f;
    for (const auto& kv : base)
      if (kv.first != name) f.push_back(kv);
    return f;
  };
  auto with = [&](Fields extra, Fields f) {
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
  };
  auto replaced = [&](const std::string& name, const std::string& value) {
    Fields f = base;
    for (auto& kv : f)
      if (kv.first == name) kv.second = value;
    return f;
  };
  constexpr int kReset = -1;
  struct Case {
    const char* name;
    Fields fields;
    int code;  // grpc-status, or kReset
    std::string text = "";
    Fields trailers = {};
    bool calledAnyway = false;
  } cases[] = {
      {"a plain call", base, 0},
      {"path without its leading slash", replaced(":path", kPath.substr(1)), 0},
      {"a bare word as path", replaced(":path", "x"), 12, "malformed method name: \"x\""},
      {"host in place of :authority", with({{"host", "relay"}}, without(":authority")), 0},
      {"te: trailers, any case", with({{"te", "Trailers"}}, base), 0},
      {"a matching content-length", with({{"content-length", std::to_string(call.size())}}, base), 0},
      {"a field name with a space", with({{"x y", "1"}}, base), kReset},
      {"a value with a NUL", with({{"grpc-encoding", std::string("gz\0ip", 5)}}, base), kReset},
      {"a value with a leading space", replaced("content-type", " application/grpc"), kReset},
      {"a value with a trailing tab", with({{"x-a", "1\t"}}, base), kReset},
      {"a value with a line feed", with({{"x-a", "1\n2"}}, base), kReset},
      {"regular trailers", base, 0, "", {{"x-trailer", "1"}}},
      // Long values and paths, their bytes checked sixteen at a time.
      {"a long value with a tab and bytes above 0x7f",
       with({{"x-a", std::string(20, 'a') + "\t\xe9\xff" + std::string(20, 'b')}}, base), 0},
      {"a long value with a NUL deep inside", with({{"x-a", std::string(20, 'a') + '\0' + std::string(20, 'b')}}, base),
       kReset},
      {"a long value with a line feed among its first sixteen", with({{"x-a", "ab\ncd" + std::string(40, 'e')}}, base),
       kReset},
      {"a long value with DEL at its end", with({{"x-a", std::string(37, 'a') + "\x7f"}}, base), kReset},
      {"a long value with DEL inside", with({{"x-a", std::string(5, 'a') + "\x7f" + std::string(30, 'a')}}, base), kReset},
      {"a space deep in :path", replaced(":path", kPath.substr(0, 20) + " " + kPath.substr(20)), kReset},
      {"a tab deep in :path", replaced(":path", kPath.substr(0, 33) + "\t" + kPath.substr(33)), kReset},
      {"no :method", without(":method"), kReset},
      {"no :scheme", without(":scheme"), kReset},
      {"no :path", without(":path"), kReset},
      {"no :authority nor host", without(":authority"), kReset},
      {"an empty :path", replaced(":path", ""), kReset},
      {"a space in :path", replaced(":path", "/a b"), kReset},
      {"a space in :method", replaced(":method", "PO ST"), kReset},
      {"a scheme starting with a digit", replaced(":scheme", "1http"), kReset},
      {"a space in :authority", replaced(":authority", "re lay"), kReset},
      {"two :path", with({}, Fields{{":path", kPath}, {":method", "POST"}, {":scheme", "http"}, {":path", kPath},
                                     {":authority", "relay"}, {"content-type", "application/grpc"}}),
       kReset},
      {"two host fields", with({{"host", "a"}, {"host", "b"}}, base), kReset},
      {"a pseudo-header after a regular one", with({{":authority", "relay"}}, without(":authority")), kReset},
      {"an unknown pseudo-header", with({}, Fields{{":protocol", "websocket"}, {":method", "POST"}, {":scheme", "http"},
                                                   {":path", kPath}, {":authority", "relay"}}),
       kReset},
      {"an upper-case name", with({{"X-Upper", "1"}}, base), kReset},
      {"connection", with({{"connection", "keep-alive"}}, base), kReset},
      {"keep-alive", with({{"keep-alive", "5"}}, base), kReset},
      {"proxy-connection", with({{"proxy-connection", "close"}}, base), kReset},
      {"transfer-encoding", with({{"transfer-encoding", "chunked"}}, base), kReset},
      {"upgrade", with({{"upgrade", "h2c"}}, base), kReset},
      {"te other than trailers", with({{"te", "gzip"}}, base), kReset},
      {"a content-length that is not a number", with({{"content-length", "1a"}}, base), kReset},
      {"two content-lengths", with({{"content-length", "0"}, {"content-length", "0"}}, base), kReset},
      {"more body than its content-length", with({{"content-length", "3"}}, base), kReset},
      // The whole message has been handed on before the stream's end shows
      // the fault.
      {"less body than its content-length", with({{"content-length", std::to_string(call.size() + 1)}}, base),
       kReset, "", {}, true},
      {"a pseudo-header in the trailers", base, kReset, "", {{":path", "/"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    const int32_t id = p.client.request(c.fields, call, true, c.trailers);
    ASSERT_TRUE(p.exchange());
    const auto& r = p.client.results[id];
    EXPECT_TRUE(r.closed);
    if (c.code == kReset) {
      EXPECT_EQ(r.reset, static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
      EXPECT_FALSE(r.headers.count(":status"));
      EXPECT_EQ(p.calls.calls.size(), c.calledAnyway ? 1u : 0u);
      continue;
    }
    const auto& status = r.trailers.count("grpc-status") ? r.trailers : r.headers;
    EXPECT_EQ(status.count("grpc-status") ? status.at("grpc-status") : "", std::to_string(c.code));
    EXPECT_EQ(status.count("grpc-message") ? status.at("grpc-message") : "", c.text);
    EXPECT_EQ(p.calls.calls.size(), c.code == 0 ? 1u : 0u);
    if (c.code == 0 && !p.calls.calls.empty()) {
      EXPECT_EQ(p.calls.calls[0].second.mainuid(), "u42");
    }
  }
}

// Streams on one connection, one after another and many at once: each
// starts afresh, whatever the calls before it on the connection were (their
// token, their content-length, their refusal, the size of their message).
TEST(GrpcSession, EachStreamStartsAfreshWhateverCameBeforeItOnItsConnection) {
  NotificationGrpcRequest req;
  req.set_mainuid("u42");
  req.set__id("a-record-id-longer-than-a-short-string");
  const std::string call = framed(req.SerializeAsString());
  NotificationGrpcRequest large = req;
  large.set_deatils(std::string(40000, 'x'));
  using Fields = Client::Fields;
  const std::string kPath(kMethodPath);
  const Fields base = {{":method", "POST"}, {":scheme", "http"}, {":path", kPath}, {":authority", "relay"},
                       {"content-type", "application/grpc"}};
  auto with = [](Fields f, const Fields& extra) {
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
  };
  const Fields token = with(base, {{"authorization", "Bearer s3cret"}});
  Fields otherType = token;
  otherType[4].second = "text/plain";
  Fields otherMethod = token;
  otherMethod[2].second = "/NotificationGrpcService/Other";
  constexpr int kReset = -1;
  struct Case {
    const char* name;
    Fields fields;
    std::string body;
    int code;  // grpc-status, or kReset
    const NotificationGrpcRequest* request = nullptr;  // what the handler sees
  } cases[] = {
      {"two authorization fields", with(token, {{"authorization", "Bearer s3cret"}}), call, 16},
      {"the token", token, call, 0, &req},
      {"no token", base, call, 16},
      {"more body than its content-length", with(token, {{"content-length", "3"}}), call, kReset},
      {"no content-length", token, call, 0, &req},
      {"a message too large", token, std::string("\0\0\x40\0\x01", 5), 8},
      {"a message of 40 KiB", token, framed(large.SerializeAsString()), 0, &large},
      {"another content type", otherType, call, 3},
      {"another method", otherMethod, call, 12},
      {"a plain call", token, call, 0, &req},
  };

  Pair p(Session::Service::Notification, "s3cret");
  auto check = [&](const Case& c, int32_t id) {
    SCOPED_TRACE(c.name);
    const auto& r = p.client.results[id];
    EXPECT_TRUE(r.closed);
    std::optional<NotificationGrpcRequest> seen;
    for (const auto& [stream, request] : p.calls.calls)
      if (stream == id) seen = request;
    if (c.code == kReset) {
      EXPECT_EQ(r.reset, static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
    } else {
      const auto& status = r.trailers.count("grpc-status") ? r.trailers : r.headers;
      EXPECT_EQ(status.count("grpc-status") ? status.at("grpc-status") : "", std::to_string(c.code));
    }
    ASSERT_EQ(seen.has_value(), c.request != nullptr);
    if (seen) {
      EXPECT_TRUE(seen->SerializeAsString() == c.request->SerializeAsString());
    }
  };

  // One after another, twice, so that each kind follows every other.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      const int32_t id = p.client.request(c.fields, c.body);
      ASSERT_TRUE(p.exchange());
      check(c, id);
    }
  }
  // Three times the table at once: more streams than a session keeps spare.
  std::vector<std::pair<const Case*, int32_t>> sent;
  for (int round = 0; round < 3; ++round)
    for (const auto& c : cases) sent.emplace_back(&c, p.client.request(c.fields, c.body));
  ASSERT_TRUE(p.exchange());
  for (const auto& [c, id] : sent) check(*c, id);
  EXPECT_FALSE(p.session.finished());
}

// An answer given before the client has finished sending ends the stream
// from the server's side too: the rest of the request is not wanted.
TEST(GrpcSession, EarlyAnswerResetsTheStreamWithNoError) {
  Pair p;
  const int32_t id = p.client.call(std::string("\0\0\x40\0\x01", 5), std::string(kMethodPath), "application/grpc", "",
                                   /*end=*/false);
  ASSERT_TRUE(p.exchange());
  EXPECT_EQ(p.client.results[id].headers.at("grpc-status"), "8");
  EXPECT_EQ(p.client.results[id].reset, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
}

TEST(GrpcSession, ReplyWaitsForTheCallToComplete) {
  Pair p;
  p.calls.atOnce = false;
  const int32_t a = p.client.call(framed("")), b = p.client.call(framed(""));
  ASSERT_TRUE(p.exchange());
  ASSERT_EQ(p.calls.calls.size(), 2u);
  EXPECT_FALSE(p.client.results[a].headers.count(":status"));
  p.session.complete(b);  // out of order
  ASSERT_TRUE(p.exchange());
  EXPECT_FALSE(p.client.results[a].closed);
  EXPECT_TRUE(p.client.results[b].closed);
  EXPECT_EQ(p.client.results[b].trailers.at("grpc-status"), "0");
  p.session.complete(a);
  p.session.complete(a);  // a second completion changes nothing
  p.session.complete(99);  // nor one for a stream that does not exist
  ASSERT_TRUE(p.exchange());
  EXPECT_TRUE(p.client.results[a].closed);
  EXPECT_EQ(p.counters.grpcTotal(0), 2u);
}

// A PING sooner than the policy allows is a strike; a third strike ends the
// connection with GOAWAY ENHANCE_YOUR_CALM "too_many_pings". Response headers
// or data sent since the last PING clear the strikes.
TEST(GrpcSession, PingStrikes) {
  struct Case {
    const char* name;
    std::vector<std::chrono::seconds> at;  // when each PING arrives
    std::vector<int> callBefore;           // indexes of pings that a finished call precedes
    bool calmDown;
  } cases[] = {
      {"three pings close together are two strikes", {0s, 1s, 2s}, {}, false},
      {"four are three", {0s, 1s, 2s, 3s}, {}, true},
      {"two hours apart without calls", {0s, 7200s, 14400s, 21600s}, {}, false},
      {"just under two hours apart", {0s, 7199s, 14398s, 21597s}, {}, true},
      {"a reply in between clears the strikes", {0s, 1s, 2s, 3s, 4s}, {3}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    ASSERT_TRUE(p.exchange());
    bool alive = true;
    for (size_t i = 0; i < c.at.size() && alive; ++i) {
      for (int k : c.callBefore)
        if (static_cast<size_t>(k) == i) {
          p.client.call(framed(""));
          ASSERT_TRUE(p.exchange(p.t0 + c.at[i]));
        }
      p.client.ping();
      alive = p.exchange(p.t0 + c.at[i]);
    }
    EXPECT_EQ(p.client.goaway == NGHTTP2_ENHANCE_YOUR_CALM, c.calmDown);
    EXPECT_EQ(p.client.goawayText, c.calmDown ? "too_many_pings" : "");
    EXPECT_EQ(p.session.finished(), c.calmDown);
  }
}

// Time as the session sees it: the set-up deadline, and the keep-alive PING
// after two hours of silence that must be answered within 20 seconds.
TEST(GrpcSession, Deadlines) {
  {
    Pair p;  // the client never sends its preface
    EXPECT_EQ(p.session.deadline(), p.t0 + kHandshakeDeadline);
    EXPECT_TRUE(p.session.tick(p.t0 + kHandshakeDeadline - 1s));
    EXPECT_FALSE(p.session.tick(p.t0 + kHandshakeDeadline));
  }
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "PING answered" : "PING unanswered");
    Pair p;
    const auto t1 = p.t0 + 5s;
    ASSERT_TRUE(p.exchange(t1));
    EXPECT_EQ(p.session.deadline(), t1 + kKeepaliveTime);
    EXPECT_TRUE(p.session.tick(t1 + kKeepaliveTime - 1s));
    std::string out;
    ASSERT_TRUE(p.session.takeOutput(out, 1 << 20));
    EXPECT_TRUE(out.empty());
    const auto t2 = t1 + kKeepaliveTime;
    EXPECT_TRUE(p.session.tick(t2));
    ASSERT_TRUE(p.session.takeOutput(out, 1 << 20));
    p.client.input(out);
    EXPECT_EQ(p.client.pingsReceived, 1);
    EXPECT_EQ(p.session.deadline(), t2 + kKeepaliveTimeout);
    if (answered) {
      ASSERT_TRUE(p.exchange(t2 + 19s));  // the client's PING ACK
      EXPECT_EQ(p.session.deadline(), t2 + 19s + kKeepaliveTime);
      EXPECT_TRUE(p.session.tick(t2 + kKeepaliveTimeout));
    } else {
      EXPECT_TRUE(p.session.tick(t2 + kKeepaliveTimeout - 1s));
      EXPECT_FALSE(p.session.tick(t2 + kKeepaliveTimeout));
    }
  }
}

// A RST_STREAM frame from the client, CANCEL.
std::string resetFrame(int32_t id) {
  const auto u = static_cast<uint32_t>(id);
  return std::string{0, 0, 4, NGHTTP2_RST_STREAM, 0, static_cast<char>(u >> 24), static_cast<char>(u >> 16),
                     static_cast<char>(u >> 8), static_cast<char>(u), 0, 0, 0, 8};
}

// A reset for a stream the client never opened is left out (grpc-core sends
// one now and then, when a call is cancelled just as it starts); HTTP/2
// would make it a connection error and end every call on the connection.
// A reset for an open stream still ends that stream. Whole or in pieces,
// the connection goes on.
TEST(GrpcSession, ResetOfAStreamNeverOpenedIsLeftOut) {
  struct Case {
    const char* name;
    bool open;     // the reset is for an open stream (else for one never opened)
    size_t piece;  // the bytes around it arrive in pieces of this size
  } cases[] = {
      {"never opened, whole", false, 1 << 20},
      {"never opened, a byte at a time", false, 1},
      {"never opened, pieces of 5", false, 5},
      {"never opened, pieces of 11", false, 11},
      {"an open stream", true, 1 << 20},
      {"an open stream, a byte at a time", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    const int32_t first = p.client.call(framed(""));
    ASSERT_TRUE(p.exchange());
    // An open stream: its message announced as 10 bytes, 3 sent.
    const int32_t open = c.open ? p.client.call(std::string("\0\0\0\0\x0a", 5) + "abc", std::string(kMethodPath),
                                                "application/grpc", "", /*end=*/false)
                                : 0;
    const int32_t later = p.client.call(framed(""));
    // A reset of a stream never opened goes in ahead of the client's own
    // bytes; one of the open stream behind its HEADERS.
    const std::string own = p.client.output(), reset = resetFrame(c.open ? open : 99);
    const std::string bytes = c.open ? own + reset : reset + own;
    for (size_t at = 0; at < bytes.size(); at += c.piece)
      ASSERT_TRUE(p.session.receive(reinterpret_cast<const uint8_t*>(bytes.data() + at),
                                    std::min(c.piece, bytes.size() - at), p.t0));
    std::string down;
    ASSERT_TRUE(p.session.takeOutput(down, 1 << 20));
    p.client.input(down);
    ASSERT_TRUE(p.exchange());
    EXPECT_EQ(p.client.goaway, 0xFFFFFFFFu);  // no GOAWAY
    for (int32_t id : {first, later}) EXPECT_EQ(p.client.results[id].trailers["grpc-status"], "0");
    EXPECT_EQ(p.calls.calls.size(), 2u);  // the reset stream made no call
    EXPECT_FALSE(p.session.finished());
  }
}

// The last stream id of each GOAWAY in bytes the server sent (whole frames).
std::vector<int32_t> goAwaysIn(const std::string& bytes) {
  std::vector<int32_t> out;
  for (size_t at = 0; at + 9 <= bytes.size();) {
    const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])); };
    const size_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
    if (byte(3) == NGHTTP2_GOAWAY && length >= 8)
      out.push_back(static_cast<int32_t>((byte(9) << 24 | byte(10) << 16 | byte(11) << 8 | byte(12)) & 0x7FFFFFFF));
    at += 9 + length;
  }
  return out;
}

// A drain: the first GOAWAY refuses nothing, so a call the client sent
// before it read it is still served; the second names the last stream
// served, once the client has answered the PING behind the first, or after
// kDrainRoundTrip if it does not. Then, with no call left, the session is over.
TEST(GrpcSession, DrainInTwoSteps) {
  constexpr int32_t kAnyStream = 0x7FFFFFFF;
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "the client answers the PING" : "the client is silent");
    Pair p;
    const int32_t a = p.client.call(framed(""));
    ASSERT_TRUE(p.exchange());
    p.session.goAway(p.t0);
    EXPECT_EQ(p.session.deadline(), p.t0 + kDrainRoundTrip);
    // Sent before the client has read anything of the drain.
    const int32_t b = p.client.call(framed(""));
    std::string up = p.client.output();
    ASSERT_TRUE(p.session.receive(reinterpret_cast<const uint8_t*>(up.data()), up.size(), p.t0));
    std::string first, second;
    ASSERT_TRUE(p.session.takeOutput(first, 1 << 20));
    EXPECT_EQ(goAwaysIn(first), std::vector<int32_t>{kAnyStream});
    p.client.input(first);
    if (answers) {
      up = p.client.output();  // its PING ACK
      ASSERT_TRUE(p.session.receive(reinterpret_cast<const uint8_t*>(up.data()), up.size(), p.t0 + 1ms));
    } else {
      EXPECT_TRUE(p.session.tick(p.t0 + kDrainRoundTrip - 1ms));
      ASSERT_TRUE(p.session.takeOutput(second, 1 << 20));
      EXPECT_TRUE(second.empty());
      EXPECT_TRUE(p.session.tick(p.t0 + kDrainRoundTrip));
    }
    ASSERT_TRUE(p.session.takeOutput(second, 1 << 20));
    EXPECT_EQ(goAwaysIn(second), std::vector<int32_t>{b});
    ASSERT_EQ(p.calls.calls.size(), 2u);
    for (int32_t id : {a, b}) {
      EXPECT_EQ(p.client.results[id].trailers["grpc-status"], "0");
      EXPECT_TRUE(p.client.results[id].closed);
    }
    EXPECT_TRUE(p.session.finished());
  }
}

// A wrong start ends the connection with nothing but the server's SETTINGS.
TEST(GrpcSession, WrongStart) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string cases[] = {
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
      preface + std::string("\0\0\0\x06\0\0\0\0\0", 9),  // a PING-less frame of another type first
      "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n",
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes.substr(0, 20));
    Calls calls;
    Session s(calls, nullptr, Clock::now());
    std::string out;
    ASSERT_TRUE(s.takeOutput(out, 1 << 20));
    ASSERT_GE(out.size(), 9u);
    EXPECT_EQ(out[3], NGHTTP2_SETTINGS);
    EXPECT_EQ(out.size(), 9 + (static_cast<size_t>(static_cast<uint8_t>(out[1])) << 8 | static_cast<uint8_t>(out[2])));
    EXPECT_FALSE(s.receive(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), Clock::now()));
    std::string more;
    EXPECT_FALSE(s.takeOutput(more, 1 << 20));
    EXPECT_TRUE(more.empty());
    EXPECT_TRUE(s.finished());
  }
}

// Requests are read into a message that the thread keeps from call to call:
// each call must see its own request and nothing of the one before, also
// when a call on another session of the thread is read while its handler
// still looks at its request.
TEST(GrpcSession, EachCallSeesItsOwnRequest) {
  NotificationGrpcRequest full;
  full.set__id("64b7f0c2a1e4d5f6a7b8c9d0");
  full.set_deatils(std::string(300, 'd'));
  full.set_mainuid("a-user-id-longer-than-a-short-string");
  full.set_targetid("a-target-longer-than-a-short-string");
  full.set_isreded(true);
  full.mutable_createdat()->set_seconds(1700000000);
  full.mutable_user()->set_name("a name longer than a short string");
  full.mutable_user()->set_avatar("https://example.test/avatars/0123456789.png");
  NotificationGrpcRequest bare;
  bare.set_mainuid("u2");
  NotificationGrpcRequest large = full;
  large.set_deatils(std::string(40000, 'x'));
  NotificationGrpcRequest other;
  other.set_mainuid("u4");
  other.mutable_user()->set_name("n");
  const std::vector<NotificationGrpcRequest> sent = {full, bare, large, other, full, bare};

  for (const bool together : {false, true}) {
    SCOPED_TRACE(together ? "all in one read" : "one read each");
    Pair p;
    std::map<int32_t, std::string> sentOn;  // by stream: a large message may be read last
    for (const auto& r : sent) {
      sentOn[p.client.call(framed(r.SerializeAsString()))] = r.SerializeAsString();
      if (!together) {
        ASSERT_TRUE(p.exchange());
      }
    }
    ASSERT_TRUE(p.exchange());
    ASSERT_EQ(p.calls.calls.size(), sent.size());
    for (const auto& [stream, request] : p.calls.calls)
      EXPECT_TRUE(request.SerializeAsString() == sentOn[stream]) << "stream " << stream;
  }

  // The outer session's handler makes the inner session read a call before
  // it copies its own request.
  struct Outer : Session::Handler {
    void onRequest(int32_t stream, const NotificationGrpcRequest& request) override {
      inner->client.call(framed(innerRequest));
      ASSERT_TRUE(inner->exchange());
      seen = request.SerializeAsString();
      session->complete(stream);
    }
    Pair* inner = nullptr;
    std::string innerRequest, seen;
    Session* session = nullptr;
  } outer;
  Pair inner;
  outer.inner = &inner;
  outer.innerRequest = bare.SerializeAsString();
  Counters counters;
  Client client;
  Session session(outer, &counters, Clock::now());
  outer.session = &session;
  client.call(framed(full.SerializeAsString()));
  for (int i = 0; i < 10; ++i) {
    const std::string up = client.output();
    ASSERT_TRUE(session.receive(reinterpret_cast<const uint8_t*>(up.data()), up.size(), Clock::now()));
    std::string down;
    ASSERT_TRUE(session.takeOutput(down, 1 << 20));
    if (up.empty() && down.empty()) break;
    client.input(down);
  }
  EXPECT_TRUE(outer.seen == full.SerializeAsString()) << "the outer call's request changed under it";
  ASSERT_EQ(inner.calls.calls.size(), 1u);
  EXPECT_TRUE(inner.calls.calls[0].second.SerializeAsString() == bare.SerializeAsString());
}

}  // namespace
}  // namespace nr::grpc

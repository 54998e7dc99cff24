#include "api/api_connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstring>
#include <memory>

#include "api/api_http.h"
#include "auth/secret.h"
#include "core/texts.h"

namespace nr::api {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

using Reply = std::unique_ptr<google::protobuf::Message>;

// Runs a checked request through the publisher (which may take what it
// holds); done(reply) on ex.
void callPublisher(Publisher& publisher, grpc::RelayMethod method, google::protobuf::Message& request,
                   const asio::any_io_executor& ex, std::function<void(Reply)> done) {
  switch (method) {
    case grpc::RelayMethod::Publish:
      publisher.publish(static_cast<const v1::PublishRequest&>(request), ex, [done](v1::PublishReply r) {
        done(std::make_unique<v1::PublishReply>(std::move(r)));
      });
      return;
    case grpc::RelayMethod::PublishBatch:
      publisher.publishBatch(std::move(static_cast<v1::PublishBatchRequest&>(request)), ex,
                             [done](v1::PublishBatchReply r) { done(std::make_unique<v1::PublishBatchReply>(std::move(r))); });
      return;
    case grpc::RelayMethod::Presence:
      publisher.presence(std::move(static_cast<v1::PresenceRequest&>(request)), ex, [done](v1::PresenceReply r) {
        done(std::make_unique<v1::PresenceReply>(std::move(r)));
      });
      return;
  }
}

// Keeps an HTTP/1.1 connection on its thread's list while it is served.
class Served final : public Live {
 public:
  Served(LiveList& live, Socket& socket, Counters& counters) : live_(live), socket_(socket), counters_(counters) {
    live.add(*this);
  }
  ~Served() {
    live_.remove(*this);
    counters_.add(Count::HttpClosed);
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;
  void requestShutdown() override {
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.cancel(ignored);
    // A call waiting for the publisher's answer is let go (later, on this
    // loop: the list that asks is being walked).
    if (abandon) asio::post(socket_.get_executor(), std::move(abandon));
    abandon = nullptr;
  }
  // The answer being worked on goes out, with "Connection: close"; an idle
  // connection ends at once.
  void requestDrain() override {
    draining = true;
    if (idle) requestShutdown();
  }
  bool draining = false;
  bool idle = true;
  std::function<void()> abandon;  // set while a call waits for its answer

 private:
  LiveList& live_;
  Socket& socket_;
  Counters& counters_;
};

// The answer to a request whose head and body have been read; none when
// the connection was asked to end while the call waited for its answer.
asio::awaitable<std::optional<http::Answer>> answerFor(const bhttp::request<bhttp::string_body>& req,
                                                       ApiContext& ctx, Served& served) {
  const std::string_view method(req.method_string().data(), req.method_string().size());
  const std::string_view target(req.target().data(), req.target().size());
  grpc::RelayMethod call;
  if (auto a = routeAnswer(method, target, call)) co_return std::move(*a);
  if (!ctx.callerToken.empty()) {
    auto [first, last] = req.equal_range(bhttp::field::authorization);
    const bool one = first != last && std::next(first) == last;
    if (!one || !bearerMatches(std::string_view(first->value().data(), first->value().size()), ctx.callerToken)) {
      http::Answer a = errorAnswer(401, text::kMissingOrInvalidToken);
      a.set("www-authenticate", "Bearer");
      co_return a;
    }
  }
  HttpRequest r{method, target, std::nullopt, req.body()};
  if (auto it = req.find(bhttp::field::content_type); it != req.end())
    r.contentType = std::string_view(it->value().data(), it->value().size());
  HttpCall c = readCall(r);
  if (c.answer) co_return std::move(*c.answer);
  auto ex = co_await asio::this_coro::executor;
  // Resumed once, on this loop: by the publisher's answer, or with none
  // when the connection is asked to end first.
  Reply reply = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Reply)>(
      [&](auto handler) {
        using Handler = decltype(handler);
        auto waiting = std::make_shared<std::optional<Handler>>(std::move(handler));
        auto resume = [waiting](Reply r) {
          if (!*waiting) return;
          Handler h = std::move(**waiting);
          waiting->reset();
          std::move(h)(std::move(r));
        };
        served.abandon = [resume] { resume(nullptr); };
        callPublisher(ctx.publisher, c.method, *c.message, ex, [resume, ex](Reply r) {
          asio::post(ex, [resume, r = std::make_shared<Reply>(std::move(r))]() mutable { resume(std::move(*r)); });
        });
      },
      asio::use_awaitable);
  served.abandon = nullptr;
  if (!reply) co_return std::nullopt;
  co_return replyAnswer(*reply);
}

asio::awaitable<void> writeAll(Stream& socket, const std::string& out) {
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
}

// After an answer that ends the connection before the request was read
// whole (413 above all): the sending side is closed and what the client
// still sends is read and dropped for a while, so that it gets to read the
// answer instead of a reset.
constexpr auto kLingerDeadline = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 2 * kMaxBody;

asio::awaitable<void> lingerThenClose(Stream& socket) {
  boost::system::error_code ignored;
  socket.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  asio::steady_timer deadline(socket.get_executor());
  deadline.expires_after(kLingerDeadline);
  std::unique_ptr<char[]> sink(new char[16384]);
  size_t dropped = 0;
  while (dropped < kLingerBytes) {
    boost::system::error_code ec;
    auto r = co_await (socket.async_read_some(asio::buffer(sink.get(), 16384),
                                              asio::redirect_error(asio::use_awaitable, ec)) ||
                       deadline.async_wait(asio::use_awaitable));
    if (r.index() == 1 || ec) break;
    dropped += std::get<0>(r);
  }
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// An HTTP/1.1 request with "Expect: 100-continue" (in any case).
bool expectsContinue(const bhttp::request<bhttp::string_body>& req) {
  if (req.version() < 11) return false;
  auto it = req.find(bhttp::field::expect);
  return it != req.end() && beast::iequals(it->value(), "100-continue");
}

asio::awaitable<void> serveHttp1(Stream socket, std::string initial, ApiContext& ctx, LiveList& live) {
  ctx.counters.add(Count::HttpOpened);
  Served served(live, socket.socket(), ctx.counters);
  beast::flat_buffer buf;
  if (!initial.empty()) {
    auto into = buf.prepare(initial.size());
    std::memcpy(into.data(), initial.data(), initial.size());
    buf.commit(initial.size());
  }
  asio::steady_timer deadline(socket.get_executor());
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeadLimit);
    parser.body_limit(kMaxBody);
    boost::system::error_code ec;
    bool timedOut = false;
    served.idle = true;
    if (served.draining) co_return;
    if (buf.size() == 0) {
      deadline.expires_after(kIdleDeadline);
      auto first = co_await (socket.async_wait_read(asio::redirect_error(asio::use_awaitable, ec)) ||
                             deadline.async_wait(asio::use_awaitable));
      if (first.index() == 1 || ec || served.draining) co_return;  // idle too long, closed or draining
    }
    served.idle = false;
    deadline.expires_after(kRequestDeadline);
    // The head, then (after "100 Continue" for a client that waits for it
    // before sending its body, as curl does for large bodies) the body.
    auto head = co_await (bhttp::async_read_header(socket, buf, parser, asio::redirect_error(asio::use_awaitable, ec)) ||
                          deadline.async_wait(asio::use_awaitable));
    timedOut = head.index() == 1;
    if (!timedOut && !ec && !parser.is_done()) {
      if (expectsContinue(parser.get())) co_await writeAll(socket, std::string(kContinue));
      auto body = co_await (bhttp::async_read(socket, buf, parser, asio::redirect_error(asio::use_awaitable, ec)) ||
                            deadline.async_wait(asio::use_awaitable));
      timedOut = body.index() == 1;
    }
    http::Answer failure;
    if (timedOut) {
      failure = errorAnswer(408, "request timeout");
    } else if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted) {
      co_return;
    } else if (ec == bhttp::error::body_limit) {
      failure = errorAnswer(413, "body larger than " + std::to_string(kMaxBody) + " bytes");
    } else if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      failure = errorAnswer(431, "request head too large");
    } else if (ec) {
      failure = errorAnswer(400, "bad request");
    }
    std::string out;
    if (failure.status != 200) {
      ctx.counters.httpStatus(failure.status);
      http::writeAnswer(failure, {.close = true, .date = http::currentDate()}, out);
      co_await writeAll(socket, out);
      co_await lingerThenClose(socket);
      co_return;
    }
    const auto& req = parser.get();
    const std::optional<http::Answer> answer = co_await answerFor(req, ctx, served);
    if (!answer) co_return;
    const http::Answer& a = *answer;
    ctx.counters.httpStatus(a.status);
    const bool close = !req.keep_alive() || served.draining;
    http::writeAnswer(a, {.close = close, .keepAlive = !close && req.version() == 10, .date = http::currentDate()},
                      out);
    co_await writeAll(socket, out);
    if (close) {
      boost::system::error_code ignored;
      socket.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

}  // namespace

void RelayService::call(grpc::RelayMethod method, std::string_view message, const asio::any_io_executor& ex,
                        Answer answer) {
  Reply request = requestFor(method);
  if (!request->ParseFromArray(message.data(), static_cast<int>(message.size()))) {
    answer({13, std::string(text::kUnmarshalFailed) + std::string(text::kInvalidWireFormat)}, {});
    return;
  }
  if (auto why = invalidRequest(method, *request)) {
    answer({3, *why}, {});
    return;
  }
  callPublisher(publisher_, method, *request, ex, [answer = std::move(answer)](Reply reply) {
    answer({}, reply->SerializeAsString());
  });
}

asio::awaitable<void> serveApi(Stream socket, ApiContext& ctx, LiveList& live) {
  // Enough of the first bytes to tell HTTP/2's preface from anything else.
  std::string first;
  asio::steady_timer deadline(socket.get_executor());
  deadline.expires_after(kIdleDeadline);
  char buf[kPreface.size()];
  while (first.size() < kPreface.size() && kPreface.substr(0, first.size()) == first) {
    boost::system::error_code ec;
    auto r = co_await (socket.async_read_some(asio::buffer(buf, kPreface.size() - first.size()),
                                              asio::redirect_error(asio::use_awaitable, ec)) ||
                       deadline.async_wait(asio::use_awaitable));
    if (r.index() == 1 || ec) co_return;
    first.append(buf, std::get<0>(r));
  }
  if (first == kPreface) {
    serveGrpcConnection(std::move(socket), live, ctx.grpc, std::move(first));
    co_return;
  }
  co_await serveHttp1(std::move(socket), std::move(first), ctx, live);
}

}  // namespace nr::api

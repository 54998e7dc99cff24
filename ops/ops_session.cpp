#include "ops/ops_session.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_static_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <memory>

#include "ops/metrics.h"

namespace nr::ops {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// A request must arrive whole within this time, and once its first bytes
// have come, the rest within kHeadDeadline.
constexpr auto kReadDeadline = 10s;
constexpr auto kHeadDeadline = 2s;
// How long every event loop has to answer a liveness probe.
constexpr auto kLivenessDeadline = 1s;

// Keeps the connection on its thread's list and counted while it is served.
class Served final : public Live {
 public:
  Served(Context& ctx, LiveList& live, OpsSocket& socket) : ctx_(ctx), live_(live), socket_(socket) {
    live.add(*this);
  }
  ~Served() {
    live_.remove(*this);
    ctx_.connections.fetch_sub(1, std::memory_order_relaxed);
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;
  void requestShutdown() override {
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.cancel(ignored);
  }

 private:
  Context& ctx_;
  LiveList& live_;
  OpsSocket& socket_;
};

// Whether every event loop ran a task within the deadline.
asio::awaitable<bool> loopsAnswer(Source& source) {
  struct Probe {
    explicit Probe(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    std::atomic<bool> done{false};
  };
  auto probe = std::make_shared<Probe>(co_await asio::this_coro::executor);
  probe->timer.expires_after(kLivenessDeadline);
  // The cancel is posted to this coroutine's executor: it runs once the wait
  // below has begun.
  source.probeLoops([probe] {
    probe->done = true;
    asio::post(probe->timer.get_executor(), [probe] { probe->timer.cancel(); });
  });
  boost::system::error_code ec;
  co_await probe->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return probe->done.load();
}

asio::awaitable<Answer> answerFor(const bhttp::request<bhttp::empty_body>& req, Source& source) {
  Answer a;
  const Target t = routeFor(std::string_view(req.target().data(), req.target().size()));
  if (t.route == Route::NotFound) {
    a.status = 404;
    a.body = "not found";
    co_return a;
  }
  if (req.method() != bhttp::verb::get && req.method() != bhttp::verb::head) {
    a.status = 405;
    a.body = "method not allowed";
    a.allow = "GET, HEAD";
    co_return a;
  }
  switch (t.route) {
    case Route::Metrics:
      a.contentType = kMetricsContentType;
      a.body = source.metricsText();
      break;
    case Route::Livez:
      if (co_await loopsAnswer(source)) {
        a.body = "ok";
      } else {
        a.status = 503;
        a.body = "event loops not answering";
      }
      break;
    case Route::Readyz: {
      auto [status, body] = readyzAnswer(source.readiness(), t.verbose);
      a.status = status;
      a.body = std::move(body);
      break;
    }
    case Route::NotFound:
      break;
  }
  co_return a;
}

asio::awaitable<void> writeAll(Stream& socket, const std::string& out) {
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

// A connection on the list of those reading a request. The socket is only
// touched on its own loop; `socket` is cleared there when the connection
// ends, so a closing posted from another thread finds nothing to close.
struct Waiting {
  explicit Waiting(OpsSocket& s) : socket(&s), ex(s.get_executor()) {}
  OpsSocket* socket;
  OpsSocket::executor_type ex;
  std::list<std::shared_ptr<Waiting>>::iterator at;
  bool listed = false;  // under the context's waitingMu
};

namespace {

// On the waiting list while a request is read (RAII).
class Listed {
 public:
  Listed(Context& ctx, const std::shared_ptr<Waiting>& w) : ctx_(ctx), w_(w) {
    std::lock_guard g(ctx_.waitingMu);
    w_->at = ctx_.waiting.insert(ctx_.waiting.end(), w_);
    w_->listed = true;
  }
  ~Listed() {
    std::lock_guard g(ctx_.waitingMu);
    if (w_->listed) ctx_.waiting.erase(w_->at);
    w_->listed = false;
  }
  Listed(const Listed&) = delete;
  Listed& operator=(const Listed&) = delete;

 private:
  Context& ctx_;
  const std::shared_ptr<Waiting>& w_;
};

}  // namespace

bool admit(Context& ctx) {
  if (ctx.connections.fetch_add(1, std::memory_order_relaxed) < kMaxConnections) return true;
  std::shared_ptr<Waiting> oldest;
  {
    std::lock_guard g(ctx.waitingMu);
    if (!ctx.waiting.empty()) {
      oldest = std::move(ctx.waiting.front());
      ctx.waiting.pop_front();
      oldest->listed = false;
    }
  }
  if (!oldest) {
    ctx.connections.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  asio::post(oldest->ex, [oldest] {
    if (!oldest->socket) return;  // it has ended meanwhile
    boost::system::error_code ignored;
    oldest->socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    oldest->socket->cancel(ignored);
  });
  return true;
}

asio::awaitable<void> serve(Stream stream, Context& ctx, LiveList& live) {
  OpsSocket& socket = stream.socket();
  Served served(ctx, live, socket);
  const auto waiting = std::make_shared<Waiting>(socket);
  struct Forget {
    Waiting& w;
    ~Forget() { w.socket = nullptr; }  // on this loop, as the closing is
  } forget{*waiting};
  beast::flat_static_buffer<kHeadLimit> buf;
  asio::steady_timer deadline(socket.get_executor());
  for (;;) {
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(kHeadLimit);
    deadline.expires_after(kReadDeadline);
    boost::system::error_code ec;
    bool timedOut = false;
    {
      Listed listed(ctx, waiting);
      // Idle until the request's first bytes (or the deadline), then the
      // rest of its head within kHeadDeadline.
      if (buf.size() == 0) {
        auto first = co_await (stream.async_wait_read(asio::redirect_error(asio::use_awaitable, ec)) ||
                               deadline.async_wait(asio::use_awaitable));
        timedOut = first.index() == 1;
        if (!timedOut && ec) co_return;  // closed to make room, or ended
      }
      if (!timedOut) {
        deadline.expires_at(std::min(deadline.expiry(), std::chrono::steady_clock::now() + kHeadDeadline));
        auto result = co_await (bhttp::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec)) ||
                                deadline.async_wait(asio::use_awaitable));
        timedOut = result.index() == 1;
      }
    }
    Answer failure;
    if (timedOut) {
      failure.status = 408;
      failure.body = "request timeout";
    } else if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted) {
      co_return;
    } else if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      failure.status = 431;
      failure.body = "request head too large";
    } else if (ec) {
      failure.status = 400;
      failure.body = "bad request";
    }
    if (failure.status != 200) {
      co_await writeAll(stream, answerBytes(failure, false, true));
      boost::system::error_code ignored;
      socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      co_return;
    }
    const auto& req = parser.get();
    const Answer a = co_await answerFor(req, ctx.source);
    const bool close = !req.keep_alive();
    co_await writeAll(stream, answerBytes(a, req.method() == bhttp::verb::head, close));
    if (close) {
      boost::system::error_code ignored;
      socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

}  // namespace nr::ops

#include "server/relay_server.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <string>

#include "core/accept_errors.h"
#include "core/console.h"
#include "core/texts.h"
#include "realtime/banner.h"
#include "servegrpc/grpc_session.h"

#ifndef NR_VERSION
#define NR_VERSION "0"
#endif

namespace nr {

using tcp = asio::ip::tcp;

namespace {

void runIoThread(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      logLine(std::string("internal error: ") + e.what());
    }
  }
}

bool passingAcceptFailure(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return ec == asio::error::connection_aborted;
  return isPassingAcceptError(ec.value());
}

// Opens the acceptor on every local address and listens: IPv4 only, or IPv6
// with IPv4 mapped in (IPv4 alone where the machine has no IPv6). On failure,
// the step that failed ("socket", "bind", "listen") and its error.
std::pair<const char*, boost::system::error_code> listen(tcp::acceptor& a, unsigned port, bool dualStack) {
  boost::system::error_code ec;
  tcp::endpoint ep(dualStack ? tcp::v6() : tcp::v4(), static_cast<unsigned short>(port));
  a.open(ep.protocol(), ec);
  boost::system::error_code ignored;
  if (!ec && dualStack) a.set_option(asio::ip::v6_only(false), ignored);
  if (ec && dualStack) {
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    a.open(ep.protocol(), ec);
  }
  if (ec) return {"socket", ec};
  a.set_option(tcp::acceptor::reuse_address(true), ignored);
  a.bind(ep, ec);
  if (ec) return {"bind", ec};
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return {"listen", ec};
  return {nullptr, ec};
}

}  // namespace

RelayServer::RelayServer(RelaySettings settings)
    : settings_(std::move(settings)),
      httpContext_{.trustedOrigins = settings_.http.trustedOrigins,
                   .maxConnections = settings_.http.maxConnections,
                   .websocket = WsContext{ws, wsMu, settings_.http.ws, counters_},
                   .counters = counters_},
      pool_(settings_.ioThreads) {
  for (size_t i = 0; i < pool_.size(); ++i) live_.push_back(std::make_unique<LiveList>());
}

RelayServer::~RelayServer() { stop(); }

Error RelayServer::start() {
  {
    std::lock_guard lock(stateMu_);
    if (started_) return Error("already started");
    started_ = true;
  }
  grpc::quietProtobufLog();
  pool_.start(runIoThread);
  // The gRPC side first; then the WebSocket side.
  Error e = StartGRPCServer();
  if (e) e = Error(errc::listen_failed, text::grpcStartFailed(e.text()));
  if (!e) e = StartWebSocketServer();
  if (e) stop();
  return e;
}

Error RelayServer::StartGRPCServer() {
  const unsigned port = settings_.grpcPort;
  grpcAcceptor_.emplace(pool_.context(0));
  if (auto [op, ec] = listen(*grpcAcceptor_, port, true); op)
    return Error(errc::listen_failed, text::grpcListenFailed(port, text::grpcListenError(port, op, ec.message())));
  boost::system::error_code ignored;
  grpcPort_ = grpcAcceptor_->local_endpoint(ignored).port();
  asio::co_spawn(pool_.context(0), acceptLoop(*grpcAcceptor_, Side::Grpc), asio::detached);
  return {};
}

Error RelayServer::StartWebSocketServer() {
  const unsigned port = settings_.http.port;
  httpAcceptor_.emplace(pool_.context(0));
  if (auto [op, ec] = listen(*httpAcceptor_, port, false); op)
    return Error(errc::listen_failed, text::httpListenFailed(port, op, ec.message()));
  boost::system::error_code ignored;
  httpPort_ = httpAcceptor_->local_endpoint(ignored).port();

  print(makeBanner({.nameAndVersion = "notify-relay v" NR_VERSION,
                    .port = std::to_string(httpPort_),
                    .handlers = 3,
                    .processes = 1,
                    .pid = static_cast<long>(::getpid()),
                    .colours = bannerColoursWanted()}));

  asio::co_spawn(pool_.context(0), acceptLoop(*httpAcceptor_, Side::Http), asio::detached);
  return {};
}

asio::awaitable<void> RelayServer::acceptLoop(tcp::acceptor& acceptor, Side side) {
  using namespace std::chrono_literals;
  auto backoff = 5ms;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    const size_t index = pool_.nextIndex();
    boost::system::error_code ec;
    Socket socket = co_await acceptor.async_accept(asio::make_strand(pool_.context(index)),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (stopping_.load()) co_return;
    if (ec) {
      if (ec == asio::error::timed_out) {
        pause.expires_after(1s);
      } else if (passingAcceptFailure(ec)) {
        // Out of descriptors or memory: wait a little and go on; the clients
        // already connected keep being served.
        counters_.add(side == Side::Http ? Count::HttpAcceptBackoffs : Count::GrpcAcceptBackoffs);
        pause.expires_after(backoff);
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      } else if (side == Side::Http) {
        fatal(text::httpAcceptFailed(settings_.http.port, ec.message()));
      } else {
        fatal(text::grpcServeFailed(settings_.grpcPort, ec.message()));
      }
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (stopping_.load()) co_return;
      continue;
    }
    backoff = 5ms;
    if (side == Side::Grpc) {
      socket.set_option(tcp::no_delay(true), ec);
      serveGrpcConnection(std::move(socket), *live_[index], grpcContext_);
    } else if (!admitHttp(httpContext_)) {
      counters_.add(Count::HttpRefused);
      refuseHttp(socket);
    } else {
      auto ex = socket.get_executor();
      asio::co_spawn(ex, serveHttp(std::move(socket), httpContext_, *live_[index]), asio::detached);
    }
  }
}

void RelayServer::stop() {
  {
    std::lock_guard lock(stateMu_);
    if (!started_ || stopped_ || stopping_.load()) return;
    stopping_ = true;
  }
  // The listeners first, on the thread that runs their accept loops.
  asio::post(pool_.context(0), [this] {
    boost::system::error_code ignored;
    if (grpcAcceptor_) grpcAcceptor_->close(ignored);
    if (httpAcceptor_) httpAcceptor_->close(ignored);
  });
  // Then every connection, each list on its own thread; wait until every
  // list has emptied.
  struct Drained {
    std::mutex mu;
    std::condition_variable cv;
    size_t lists = 0;
    std::vector<bool> done;
  } drained;
  drained.done.assign(live_.size(), false);
  struct Arg {
    Drained* d;
    size_t index;
  };
  std::vector<Arg> args(live_.size());
  for (size_t i = 0; i < live_.size(); ++i) {
    args[i] = {&drained, i};
    asio::post(pool_.context(i), [this, arg = &args[i]] {
      live_[arg->index]->drain(
          [](void* p) {
            auto* a = static_cast<Arg*>(p);
            std::lock_guard lock(a->d->mu);
            if (a->d->done[a->index]) return;
            a->d->done[a->index] = true;
            ++a->d->lists;
            a->d->cv.notify_all();
          },
          arg);
    });
  }
  {
    std::unique_lock lock(drained.mu);
    drained.cv.wait(lock, [&] { return drained.lists == live_.size(); });
  }
  pool_.stop();
  for (auto& l : live_) l->forget();
  std::lock_guard lock(stateMu_);
  stopped_ = true;
  stateCv_.notify_all();
}

void RelayServer::deliver(const Notification& record, Delivery::Done done) {
  delivery_.deliver(record, pool_.current().get_executor(), std::move(done));
}

size_t RelayServer::registeredUsers() {
  std::promise<size_t> size;
  asio::co_spawn(
      pool_.context(0),
      [&]() -> asio::awaitable<void> {
        co_await wsMu.lock();
        AsyncLockGuard guard(wsMu);
        size.set_value(ws.size());
      },
      asio::detached);
  return size.get_future().get();
}

void RelayServer::wait() {
  std::unique_lock lock(stateMu_);
  stateCv_.wait(lock, [&] { return stopped_; });
}

}  // namespace nr

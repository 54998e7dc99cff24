/*
 * Opens the relay's listeners, spreads accepted connections over the I/O threads and takes
 * everything down again. The accept loops, signal sets and timers run on context 0; a connection
 * belongs to the context picked for it and to the LiveList with the same index, and drains are
 * posted to that thread. stateMu_ and stateCv_ carry the state that wait() sleeps on, while
 * stopping_ is looked at again after asynchronous waits. A drain closes the public listeners and
 * lets connections finish, but only stop() ends the threads and frees the I/O objects.
 */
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
#include <array>
#include <string>

#include <csignal>

#include "base/console.h"
#include "broker/broker_metrics.h"
#include "broker/cluster_link.h"
#include "broker/redis_link.h"
#include "core/delivery_metrics.h"
#include "core/texts.h"
#include "ops/metrics.h"
#include "ops/systemd.h"
#include "servegrpc/grpc_metrics.h"
#include "servegrpc/grpc_session.h"
#include "server/accept_errors.h"
#include "server/banner.h"
#include "tls/stream.h"
#include "websocket/ws_metrics.h"

#ifndef NR_VERSION
#define NR_VERSION "0"
#endif

namespace nr {

using tcp = asio::ip::tcp;

namespace {

void runIoThread(asio::io_context& io) {
  // Console lines of one turn of the loop go out in one write.
  batchConsoleLines(io.get_executor());
  // The pool's work guard keeps run() from returning while the server is up. An exception thrown
  // by a handler leaves run(), so it is entered again; otherwise one failed task would end the
  // thread and strand its connections.
  for (;;) {
    try {
      io.run();
      break;
    } catch (const std::exception& e) {
      logLine(std::string("internal error: ") + e.what());
    }
  }
  endConsoleBatching();
}

// The errno values in isPassingAcceptError() mean something only in the system category. An equal
// number from another category would be a different error, so there only connection_aborted is let
// through.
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
  // The default for this option is a system setting, so it is cleared explicitly; a failure is
  // ignored and leaves the socket as it was opened.
  if (!ec && dualStack) a.set_option(asio::ip::v6_only(false), ignored);
  // ep is replaced along with the socket, since bind() needs an address of the family that was
  // opened.
  if (ec && dualStack) {
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    a.open(ep.protocol(), ec);
  }
  if (ec) return {"socket", ec};
  // Has to come before bind(): it lets a restarted server take the port while old connections are
  // still in TIME_WAIT.
  a.set_option(tcp::acceptor::reuse_address(true), ignored);
  a.bind(ep, ec);
  if (ec) return {"bind", ec};
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return {"listen", ec};
  return {nullptr, ec};
}

}  // namespace

// Wires the parts together; the listeners and the I/O threads come with start().
RelayServer::RelayServer(RelaySettings settings)
    : settings_(std::move(settings)),
      httpContext_{.trustedOrigins = settings_.http.trustedOrigins,
                   .auth = settings_.http.auth,
                   .maxConnections = settings_.http.maxConnections,
                   .websocket = WsContext{ws, wsMu, settings_.http.ws, counters_, wsQueued_},
                   .counters = counters_},
      pool_(settings_.ioThreads) {
  // Index i stands for the same thread in live_, opsLive_, drainArgs_ and the pool, so the sizes
  // must stay equal.
  for (size_t i = 0; i < pool_.size(); ++i) {
    live_.push_back(std::make_unique<LiveList>());
    opsLive_.push_back(std::make_unique<LiveList>());
  }
  // Sized once: beginDrain() hands out pointers to these elements, so the vector must not be
  // resized later.
  drainArgs_.resize(pool_.size());
  for (auto& a : drainArgs_) a.server = this;
  // With send queues nothing holds the registry across a write: each shard's
  // own lock is enough. Without, every delivery takes the one lock.
  delivery_.setQueuedWrites(settings_.http.ws.sendQueueBytes > 0);
  ws.setSerialised(settings_.http.ws.sendQueueBytes == 0);
  ws.setPerUser(settings_.http.ws.userConnections);
  if (settings_.broker) {
    // Both switches have to be set before the link is built, because its constructor is given
    // these settings.
    settings_.broker->sharedUsers = settings_.http.ws.userConnections > 0;
    settings_.broker->reports = settings_.api.has_value();
    if (settings_.broker->seeds.empty())
      broker_ = std::make_unique<broker::RedisLink>(pool_.context(0), *settings_.broker, delivery_, ws, wsMu, counters_);
    else
      broker_ = std::make_unique<broker::ClusterLink>(pool_.context(0), *settings_.broker, delivery_, ws, wsMu, counters_);
    ws.setBroker(broker_.get());
    delivery_.setBroker(broker_.get());
  }
  if (settings_.api) {
    // Comes after the broker, whose pointer it takes (null without one). The order within matters
    // too: the service refers to the publisher, and the context to both.
    publisher_ = std::make_unique<api::Publisher>(delivery_, ws, broker_.get());
    relayService_ = std::make_unique<api::RelayService>(*publisher_);
    apiContext_.reset(new api::ApiContext{*publisher_, apiCounters_, settings_.grpcCallerToken,
                                          GrpcContext{service_, apiCounters_, settings_.grpcCallerToken,
                                                      relayService_.get()}});
  }
  // What a scrape shows, layer by layer.
  metrics_.add([this](auto& out) { addWebSocketMetrics(out, counters_, settings_.http.ws.userConnections > 0); });
  metrics_.add([this](auto& out) { grpc::addGrpcMetrics(out, counters_); });
  metrics_.add([this](auto& out) { addDeliveryMetrics(out, counters_, ws, broker_ != nullptr); });
  if (broker_) {
    metrics_.add([this](auto& out) {
      // Tested again on each scrape, because stop() resets broker_ while this function stays
      // registered.
      if (broker_) broker::addBrokerMetrics(out, *broker_);
    });
  }
  metrics_.add([this](auto& out) { addServerMetrics(out); });
  metrics_.add([](auto& out) { ops::addProcessMetrics(out); });
}

// Threads and connections use this object's members, so they have to end before the members are
// destroyed. After an earlier stop(), or without a start(), this does nothing.
RelayServer::~RelayServer() { stop(); }

Error RelayServer::start() {
  {
    std::lock_guard lock(stateMu_);
    // stop() does not clear started_, so a server that has stopped or failed to start cannot be
    // started again.
    if (started_) return Error("already started");
    started_ = true;
  }
  grpc::quietProtobufLog();
  pool_.start(runIoThread);
  // The broker link first: a node serves whether or not Redis answers.
  if (broker_) broker_->start();
  // The gRPC side first; then the WebSocket side.
  Error e = StartGRPCServer();
  if (e) e = Error(errc::listen_failed, text::grpcStartFailed(e.text()));
  if (!e) e = StartWebSocketServer();
  if (!e && settings_.metrics)
    e = startListener(metricsAcceptor_, *settings_.metrics, Side::Ops, metricsAddress_, metricsPort_,
                      text::metricsListenFailed);
  if (!e && settings_.api)
    e = startListener(apiAcceptor_, *settings_.api, Side::Api, apiAddress_, apiPort_, text::apiListenFailed);
  // Listeners opened before the failing one may already have connections, so the full stop() is
  // needed and not just a return.
  if (e) {
    stop();
    return e;
  }
  // Posted so that the signal set is created on the thread that later waits on it and cancels it.
  // Without a drain time this class leaves SIGTERM and SIGINT alone.
  if (settings_.drainTime) {
    asio::post(pool_.context(0), [this] {
      signals_.emplace(pool_.context(0), SIGTERM, SIGINT);
      waitForSignal();
    });
  }
  if (settings_.tls) {
    asio::post(pool_.context(0), [this] {
      hangUp_.emplace(pool_.context(0), SIGHUP);
      waitForHangUp();
      // Created before the coroutine is spawned, which uses the timer without testing for it.
      tlsWatch_.emplace(pool_.context(0));
      asio::co_spawn(pool_.context(0), watchTlsFiles(), asio::detached);
    });
  }
  // Reported only now that each configured listener is open, so that units waiting for this one
  // find the ports ready.
  if (ops::serviceManagerListens()) {
    ops::notifyServiceManager("READY=1");
    asio::co_spawn(pool_.context(0), serviceManagerLoop(), asio::detached);
  }
  return e;
}

Error RelayServer::StartGRPCServer() {
  const unsigned port = settings_.grpcPort;
  grpcAcceptor_.emplace(pool_.context(0));
  if (auto [op, ec] = listen(*grpcAcceptor_, port, true); op)
    return Error(errc::listen_failed, text::grpcListenFailed(port, text::grpcListenError(port, op, ec.message())));
  boost::system::error_code ignored;
  // Read back from the socket: with port 0 configured the system picks one, and the metrics labels
  // need the real number.
  grpcPort_ = grpcAcceptor_->local_endpoint(ignored).port();
  grpcListening_ = true;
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

  // BannerInfo holds string_views; the temporary behind .port lives until the end of this
  // statement, which is long enough because the banner comes back as a string of its own.
  print(makeBanner({.nameAndVersion = "notify-relay v" NR_VERSION,
                    .port = std::to_string(httpPort_),
                    .handlers = 3,
                    .processes = 1,
                    .pid = static_cast<long>(::getpid()),
                    .colours = bannerColoursWanted(),
                    .tls = settings_.tls != nullptr}));

  httpListening_ = true;
  asio::co_spawn(pool_.context(0), acceptLoop(*httpAcceptor_, Side::Http), asio::detached);
  return {};
}

Error RelayServer::startListener(std::optional<tcp::acceptor>& acceptor, const tcp::endpoint& ep, Side side,
                                 std::string& shown, unsigned short& port, ListenFailed failed) {
  // Filled in before the first step, since the error text below and acceptLoop() both name the
  // address. IPv6 gets brackets to keep the port apart, as in [::1]:9090.
  shown = (ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string()) + ":" +
          std::to_string(ep.port());
  acceptor.emplace(pool_.context(0));
  boost::system::error_code ec;
  // Names the step under way, so that after a failure op and ec belong together: once ec is set,
  // the later steps are passed over and op stays.
  const char* op = "socket";
  acceptor->open(ep.protocol(), ec);
  if (!ec) {
    boost::system::error_code ignored;
    acceptor->set_option(tcp::acceptor::reuse_address(true), ignored);
    op = "bind";
    acceptor->bind(ep, ec);
  }
  if (!ec) {
    op = "listen";
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) return Error(errc::listen_failed, failed(shown, op, ec.message()));
  boost::system::error_code ignored;
  port = acceptor->local_endpoint(ignored).port();
  asio::co_spawn(pool_.context(0), acceptLoop(*acceptor, side), asio::detached);
  return {};
}

asio::awaitable<void> RelayServer::acceptLoop(tcp::acceptor& acceptor, Side side) {
  using namespace std::chrono_literals;
  auto backoff = 5ms;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    // Picked before the accept, because the new socket is tied to its context from the start. The
    // loop itself stays on context 0, and a failed accept uses up its turn as well.
    const size_t index = pool_.nextIndex();
    boost::system::error_code ec;
    Socket socket = co_await acceptor.async_accept(pool_.context(index).get_executor(),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    // Closed: the server stops or drains.
    if (stopping_.load() || !acceptor.is_open()) co_return;
    if (ec) {
      if (ec == asio::error::timed_out) {
        pause.expires_after(1s);
      } else if (passingAcceptFailure(ec)) {
        // Out of descriptors or memory: wait a little and go on; the clients
        // already connected keep being served.
        if (side == Side::Http || side == Side::Grpc)
          counters_.add(side == Side::Http ? Count::HttpAcceptBackoffs : Count::GrpcAcceptBackoffs);
        // Failures in a row wait 5, 10, 20 and so on up to 640 ms, then 1 s each time. An accepted
        // connection sets the pause back to 5 ms.
        pause.expires_after(backoff);
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      } else if (side == Side::Ops) {
        fatal(text::metricsAcceptFailed(metricsAddress_, ec.message()));
      } else if (side == Side::Api) {
        fatal(text::apiAcceptFailed(apiAddress_, ec.message()));
      } else if (side == Side::Http) {
        fatal(text::httpAcceptFailed(settings_.http.port, ec.message()));
      } else {
        fatal(text::grpcServeFailed(settings_.grpcPort, ec.message()));
      }
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // A drain does not set stopping_. Its closed acceptor makes the next accept fail, and the
      // is_open() test then ends the loop.
      if (stopping_.load()) co_return;
      continue;
    }
    backoff = 5ms;
    if (tlsOn(side)) {
      if (side == Side::Http && !admitHttp(httpContext_)) {
        // Over the bound: closed before any handshake is paid for.
        counters_.add(Count::HttpRefused);
        socket.close(ec);
        continue;
      }
      if (side != Side::Ops) socket.set_option(tcp::no_delay(true), ec);
      // Fetched in a statement of its own: the order in which a call's arguments are evaluated is
      // not fixed, so the socket could already be moved from. The branches below do the same.
      auto ex = socket.get_executor();
      asio::co_spawn(ex, serveTls(std::move(socket), side, index), asio::detached);
    } else if (side == Side::Ops) {
      if (ops::admit(opsContext_)) {
        auto ex = socket.get_executor();
        asio::co_spawn(ex, ops::serve(std::move(socket), opsContext_, *opsLive_[index]), asio::detached);
      }
      // else: closed as it goes
    } else if (side == Side::Grpc) {
      socket.set_option(tcp::no_delay(true), ec);
      serveGrpcConnection(std::move(socket), *live_[index], grpcContext_);
    } else if (side == Side::Api) {
      socket.set_option(tcp::no_delay(true), ec);
      auto ex = socket.get_executor();
      asio::co_spawn(ex, api::serveApi(std::move(socket), *apiContext_, *live_[index]), asio::detached);
    } else if (!admitHttp(httpContext_)) {
      // Without TLS the client can still be given an answer, so this refusal also counts as a 503;
      // the TLS branch above just closes.
      counters_.add(Count::HttpRefused);
      counters_.httpStatus(503);
      refuseHttp(socket);
    } else {
      auto ex = socket.get_executor();
      asio::co_spawn(ex, serveHttp(std::move(socket), httpContext_, *live_[index]), asio::detached);
    }
  }
}

bool RelayServer::tlsOn(Side side) const {
  if (!settings_.tls) return false;
  // The metrics port stays plain unless metricsTls asks for TLS, while the other sides follow
  // settings_.tls alone.
  return side != Side::Ops || settings_.metricsTls;
}

namespace {

// The client's bytes before the handshake's end (a client hello with a
// certificate chain behind it fits many times over).
constexpr size_t kHandshakeBytes = 64 * 1024;

// A connection in its handshake, on its thread's list: a stop or drain ends
// the handshake.
class Handshaking final : public Live {
 public:
  // Keeps references only, so it has to be destroyed before the stream that owns the socket, and
  // on the list's thread.
  Handshaking(LiveList& list, Socket& socket) : list_(list), socket_(socket) { list.add(*this); }
  ~Handshaking() { list_.remove(*this); }
  void requestShutdown() override {
    boost::system::error_code ignored;
    // shutdown() ends the connection towards the client; cancel() completes the operations still
    // pending, so that the waiting handshake gets to run again.
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.cancel(ignored);
  }

 private:
  LiveList& list_;
  Socket& socket_;
};

}  // namespace

asio::awaitable<void> RelayServer::serveTls(Socket socket, Side side, size_t index) {
  const tls::Role role = side == Side::Grpc  ? tls::Role::Grpc
                         : side == Side::Ops ? tls::Role::Metrics
                         : side == Side::Api ? tls::Role::Api
                                             : tls::Role::Http;
  Stream stream(std::move(socket), std::make_unique<tls::Session>(settings_.tls->newSession(role)));
  LiveList& list = side == Side::Ops ? *opsLive_[index] : *live_[index];
  tls::HandshakeEnd end;
  {
    // Listed for the length of the handshake only. The entry goes at the end of this block, before
    // the stream is moved to the function that serves it and takes the same list.
    Handshaking listed(list, stream.socket());
    end = co_await tls::handshake(stream, settings_.tlsHandshakeTime, kHandshakeBytes);
  }
  settings_.tls->countHandshake(role, end);
  // A stop may have begun while the handshake was under way, so a finished one is no reason to
  // start serving.
  if (end != tls::HandshakeEnd::Done || stopping_.load()) {
    boost::system::error_code ignored;
    stream.socket().close(ignored);
    if (side == Side::Http) {
      // acceptLoop() admitted this connection before the handshake. serveHttp() is not reached, so
      // its place in the count is given back here; otherwise failed handshakes would use up the
      // bound.
      httpContext_.connections.fetch_sub(1, std::memory_order_relaxed);
    }
    co_return;
  }
  switch (side) {
    case Side::Ops:
      // Unlike on the HTTP side, admission is asked for after the handshake, so there is no place
      // to give back when the handshake fails. A refused stream is closed as it is destroyed.
      if (ops::admit(opsContext_)) co_await ops::serve(std::move(stream), opsContext_, *opsLive_[index]);
      break;
    case Side::Grpc:
      serveGrpcConnection(std::move(stream), *live_[index], grpcContext_);
      break;
    case Side::Http:
      co_await serveHttp(std::move(stream), httpContext_, *live_[index]);
      break;
    case Side::Api:
      co_await api::serveApi(std::move(stream), *apiContext_, *live_[index]);
      break;
  }
}

// The signal handler and the file watch both call this on context 0, so two reloads cannot
// overlap.
void RelayServer::reloadTls(std::string_view why) {
  const tls::Files& f = settings_.tls->files();
  if (Error e = settings_.tls->reload()) {
    logLine("tls: " + std::string(why) + ": the new files are refused and the ones in use stay: " + e.text());
    return;
  }
  logLine("tls: " + std::string(why) + ": loaded the certificate in \"" + f.cert + "\"");
}

void RelayServer::waitForHangUp() {
  // One async_wait() reports one signal, so the handler arms the next wait itself. The cancel in
  // stop() arrives as an error and ends the chain.
  hangUp_->async_wait([this](const boost::system::error_code& ec, int) {
    if (ec || stopping_.load()) return;
    reloadTls("SIGHUP");
    waitForHangUp();
  });
}

asio::awaitable<void> RelayServer::watchTlsFiles() {
  using namespace std::chrono_literals;
  const tls::Files f = settings_.tls->files();
  auto stamps = [&f] {
    return std::array<tls::Stamp, 3>{tls::stampOf(f.cert), tls::stampOf(f.key), tls::stampOf(f.clientCa)};
  };
  // A change is acted on once the files have stayed as they are for one
  // look: a tool that writes the certificate and then the key is not
  // caught between the two.
  auto loaded = stamps();
  auto last = loaded;
  for (;;) {
    tlsWatch_->expires_after(2s);
    boost::system::error_code ec;
    co_await tlsWatch_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || stopping_.load()) co_return;
    const auto now = stamps();
    // Example: the certificate changes before look 1 and the key before look 2. Both looks differ
    // from the one before and are passed over; look 3 equals look 2 but not the loaded stamps, so
    // the reload happens there.
    const bool settled = now == last;
    last = now;
    if (!settled || now == loaded) continue;
    // Noted before the outcome is known: refused files are not tried again every two seconds, only
    // after they change once more or on SIGHUP.
    loaded = now;
    reloadTls("the files changed");
  }
}

// Runs on context 0. The flags go down first, so that readiness never shows a port that is already
// closed. The metrics listener is left open, which keeps scrapes possible during a drain; stop()
// closes it.
void RelayServer::closeListeners() {
  boost::system::error_code ignored;
  grpcListening_ = false;
  httpListening_ = false;
  if (grpcAcceptor_) grpcAcceptor_->close(ignored);
  if (httpAcceptor_) httpAcceptor_->close(ignored);
  if (apiAcceptor_) apiAcceptor_->close(ignored);
}

void RelayServer::stop() {
  {
    std::lock_guard lock(stateMu_);
    // Only the first call does the work; a later one returns at once, even while the first is
    // still busy. It must not come from a pool thread, since the code below waits for those
    // threads and joins them.
    if (!started_ || stopped_ || stopping_.load()) return;
    stopping_ = true;
  }
  // The listeners and timers first, on the thread that runs them.
  asio::post(pool_.context(0), [this] {
    closeListeners();
    boost::system::error_code ignored;
    if (metricsAcceptor_) metricsAcceptor_->close(ignored);
    if (signals_) signals_->cancel(ignored);
    if (drainTimer_) drainTimer_->cancel();
    if (serviceTimer_) serviceTimer_->cancel();
    if (hangUp_) hangUp_->cancel(ignored);
    if (tlsWatch_) tlsWatch_->cancel();
  });
  // Stopped here but destroyed only after the threads have ended, because tasks still running on
  // the pool may use the link.
  if (broker_) broker_->stop();
  // Then every connection, each thread's lists on that thread; wait until
  // every list has emptied.
  struct Drained {
    std::mutex mu;
    std::condition_variable cv;
    size_t threads = 0;
    size_t forced = 0;  // connections still open
  } drained;
  struct Arg {
    Drained* d;
    size_t index;
    int lists = 2;  // on its own thread only
  };
  // Tasks and callbacks hold pointers into args and drained, so args is sized up front and both
  // must last until the threads are joined.
  std::vector<Arg> args(live_.size());
  const LiveList::Emptied emptied = [](void* p) {
    auto* a = static_cast<Arg*>(p);
    // Each thread has two lists: the first to empty takes the count from 2 to 1, the second to 0,
    // and only then is the thread counted. No lock is needed for this count, as both callbacks run
    // on the same thread.
    if (--a->lists != 0) return;
    std::lock_guard lock(a->d->mu);
    ++a->d->threads;
    a->d->cv.notify_all();
  };
  for (size_t i = 0; i < live_.size(); ++i) {
    args[i] = {&drained, i};
    asio::post(pool_.context(i), [this, arg = &args[i], emptied] {
      // The result feeds the number in the closing log line; metrics connections are left out of
      // it.
      const size_t asked = live_[arg->index]->drain(emptied, arg);
      {
        std::lock_guard lock(arg->d->mu);
        arg->d->forced += asked;
      }
      opsLive_[arg->index]->drain(emptied, arg);
    });
  }
  {
    std::unique_lock lock(drained.mu);
    drained.cv.wait(lock, [&] { return drained.threads == live_.size(); });
  }
  // Joins the threads. From here on no handler runs, so the members below can be reset from this
  // thread.
  pool_.stop();
  for (auto& l : live_) l->forget();
  for (auto& l : opsLive_) l->forget();
  // I/O objects go before the I/O pool whose services they use.
  signals_.reset();
  drainTimer_.reset();
  serviceTimer_.reset();
  hangUp_.reset();
  tlsWatch_.reset();
  grpcAcceptor_.reset();
  httpAcceptor_.reset();
  metricsAcceptor_.reset();
  apiAcceptor_.reset();
  if (broker_) {
    // Both keep a plain pointer to the link, so it is taken from them before the link is
    // destroyed.
    ws.setBroker(nullptr);
    delivery_.setBroker(nullptr);
    broker_.reset();
  }
  if (draining_.load()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - drainStart_);
    logLine(text::drainEnded(static_cast<uint64_t>(ms.count()), drained.forced));
  }
  // Set last and under the lock, so that a waiter who sees stopped_ finds the teardown finished.
  std::lock_guard lock(stateMu_);
  stopped_ = true;
  stateCv_.notify_all();
}

void RelayServer::drain(std::string_view why) {
  {
    std::lock_guard lock(stateMu_);
    if (!started_ || stopped_ || stopping_.load()) return;
  }
  // Returns before the drain has begun, since listeners and timers belong to context 0. The reason
  // is copied because the caller's text may be gone by the time the task runs.
  asio::post(pool_.context(0), [this, why = std::string(why)] { beginDrain(why); });
}

void RelayServer::waitForSignal() {
  signals_->async_wait([this](const boost::system::error_code& ec, int signal) {
    if (ec || stopping_.load()) return;
    beginDrain(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    // Armed again so that a second signal reaches beginDrain(), which then cuts the drain short.
    waitForSignal();
  });
}

void RelayServer::beginDrain(std::string_view why) {
  if (stopping_.load()) return;
  if (draining_.load()) return endDrain();  // a second signal: at once
  draining_ = true;
  drainStart_ = std::chrono::steady_clock::now();
  // drain() can be called without a configured drain time. The limit is then 0, and the timer
  // below ends the drain almost at once.
  const auto limit = settings_.drainTime.value_or(std::chrono::milliseconds(0));
  // Closed before the line goes out: whoever reads it finds them closed.
  closeListeners();
  logLine(text::drainStarted(why, openConnections(), static_cast<uint64_t>(limit.count())));
  ops::notifyServiceManager("STOPPING=1");
  for (size_t i = 0; i < live_.size(); ++i) {
    asio::post(pool_.context(i), [this, i] {
      // The callback is a plain function pointer without captures, so the server and the list's
      // own flag reach it through drainArgs_. With four lists, the fourth to empty for the first
      // time ends the drain.
      live_[i]->drain(
          [](void* p) {
            // A list can empty more than once (an upgrade joins it late):
            // each counts once.
            auto* arg = static_cast<DrainArg*>(p);
            RelayServer& self = *arg->server;
            std::lock_guard lock(self.stateMu_);
            if (arg->emptied) return;
            arg->emptied = true;
            if (++self.listsDrained_ == self.live_.size()) {
              self.drainOver_ = true;
              self.stateCv_.notify_all();
            }
          },
          &drainArgs_[i], /*graceful=*/true);
    });
  }
  drainTimer_.emplace(pool_.context(0));
  drainTimer_->expires_after(limit);
  // Whichever comes first, this limit or the last list emptying, sets drainOver_. A timer
  // cancelled by stop() brings an error and does nothing.
  drainTimer_->async_wait([this](const boost::system::error_code& ec) {
    if (!ec) endDrain();
  });
}

// Closes nothing itself: it wakes wait(), and connections still open are left for stop().
void RelayServer::endDrain() {
  std::lock_guard lock(stateMu_);
  drainOver_ = true;
  stateCv_.notify_all();
}

uint64_t RelayServer::openConnections() const {
  // The publisher API's connections count in their own counters (none
  // without API_ADDR).
  return counters_.open(Count::WsOpened, Count::WsClosed) + counters_.open(Count::HttpOpened, Count::HttpClosed) +
         counters_.open(Count::GrpcOpened, Count::GrpcClosed) +
         apiCounters_.open(Count::HttpOpened, Count::HttpClosed) + apiCounters_.open(Count::GrpcOpened, Count::GrpcClosed);
}

asio::awaitable<void> RelayServer::serviceManagerLoop() {
  using namespace std::chrono_literals;
  // WATCHDOG=1 twice per watchdog period, once every event loop has shown
  // that it runs; STATUS= every 5 seconds.
  const auto watchdog = std::chrono::duration_cast<std::chrono::milliseconds>(ops::watchdogInterval() / 2);
  const auto tick = watchdog.count() > 0 ? std::min<std::chrono::milliseconds>(watchdog, 5s) : 5s;
  auto nextStatus = std::chrono::steady_clock::now();
  serviceTimer_.emplace(co_await asio::this_coro::executor);
  for (;;) {
    if (watchdog.count() > 0) probeLoops([] { ops::notifyServiceManager("WATCHDOG=1"); });
    if (std::chrono::steady_clock::now() >= nextStatus) {
      // Counted on from the planned time and not from now, so late ticks do not add up: with a 3 s
      // tick the status goes out at 0, 6 and 12 s.
      nextStatus += 5s;
      ops::notifyServiceManager("STATUS=" + std::to_string(counters_.open(Count::WsOpened, Count::WsClosed)) +
                                " WebSocket connections, " +
                                std::to_string(counters_.open(Count::GrpcOpened, Count::GrpcClosed)) +
                                " gRPC connections" + (draining_.load() ? ", draining" : ""));
    }
    serviceTimer_->expires_after(tick);
    boost::system::error_code ec;
    co_await serviceTimer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (stopping_.load()) co_return;
  }
}

std::string RelayServer::metricsText() { return ops::metricsText(metrics_); }

void RelayServer::addServerMetrics(std::vector<metrics::Family>& out) const {
  auto backoffs = metrics::counter("notify_relay_accept_backoffs_total",
                                   "Pauses of an accept loop (out of descriptors or memory), by port.");
  backoffs.sample(static_cast<double>(counters_.total(Count::HttpAcceptBackoffs)), {{"port", std::to_string(httpPort_)}});
  backoffs.sample(static_cast<double>(counters_.total(Count::GrpcAcceptBackoffs)), {{"port", std::to_string(grpcPort_)}});
  out.push_back(std::move(backoffs));
  out.push_back(metrics::gauge("notify_relay_build_info", "The running build.").sample(1, {{"version", NR_VERSION}}));
  if (settings_.tls) addTlsMetrics(out);
}

void RelayServer::addTlsMetrics(std::vector<metrics::Family>& out) const {
  const tls::Contexts& t = *settings_.tls;
  auto reloads = metrics::counter("notify_relay_tls_reloads_total", "Loads of the TLS files after the start, by result.");
  reloads.sample(static_cast<double>(t.reloads(true)), {{"result", "ok"}});
  reloads.sample(static_cast<double>(t.reloads(false)), {{"result", "refused"}});
  out.push_back(std::move(reloads));
  out.push_back(metrics::gauge("notify_relay_tls_certificate_expiry_timestamp_seconds",
                               "The end of the served certificate's validity (notAfter), in seconds since the epoch.")
                    .sample(t.expiry()));
  auto handshakes = metrics::counter("notify_relay_tls_handshakes_total", "TLS handshakes, by port and how they ended.");
  // Indexed by the value of tls::HandshakeEnd, so the names must keep that enum's order and a new
  // end needs its name here.
  static constexpr const char* kEnds[tls::kHandshakeEnds] = {"ok", "failed", "timeout", "too_large", "closed"};
  const std::pair<tls::Role, unsigned short> ports[] = {{tls::Role::Http, httpPort_},
                                                        {tls::Role::Grpc, grpcPort_},
                                                        {tls::Role::Metrics, metricsPort_},
                                                        {tls::Role::Api, apiPort_}};
  for (const auto& [role, port] : ports) {
    // HTTP and gRPC are shown whenever TLS is on; the metrics and API ports appear only when
    // configured, and the metrics port only if it uses TLS as well.
    if ((role == tls::Role::Metrics && (!settings_.metrics || !tlsOn(Side::Ops))) || (role == tls::Role::Api && !settings_.api))
      continue;
    for (size_t e = 0; e < tls::kHandshakeEnds; ++e)
      handshakes.sample(static_cast<double>(t.handshakes(role, static_cast<tls::HandshakeEnd>(e))),
                        {{"port", std::to_string(port)}, {"result", kEnds[e]}});
  }
  out.push_back(std::move(handshakes));
}

ops::Readiness RelayServer::readiness() const {
  // The three values are read one after the other, not as one snapshot, so a change in between can
  // show in part.
  return {.grpcListener = grpcListening_.load(), .httpListener = httpListening_.load(), .draining = draining_.load()};
}

// Posts one task to each context. fetch_sub() returns the value before the subtraction, so 1 marks
// the last answer, and the callback runs on that thread. A stuck loop never answers, the callback
// stays unrun and the watchdog message is not sent.
void RelayServer::probeLoops(std::function<void()> allAnswered) {
  struct Probe {
    Probe(size_t n, std::function<void()> f) : remaining(n), done(std::move(f)) {}
    std::atomic<size_t> remaining;
    std::function<void()> done;
  };
  auto probe = std::make_shared<Probe>(pool_.size(), std::move(allAnswered));
  for (size_t i = 0; i < pool_.size(); ++i) {
    asio::post(pool_.context(i), [probe] {
      if (probe->remaining.fetch_sub(1) == 1) probe->done();
    });
  }
}

void RelayServer::deliver(const Notification& record, Delivery::Done done) {
  delivery_.deliver(record, pool_.current().get_executor(), std::move(done));
}

// Blocks the caller until context 0 has taken the registry lock and answered. Called on that
// context's own thread, or while the pool is not running, it would wait for ever.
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
  // The condition covers a stop or drain that ended before this call. A return because of
  // drainOver_ means that the lists emptied, the time ran out or a second signal came; stop() is
  // still to be called.
  stateCv_.wait(lock, [&] { return stopped_ || drainOver_; });
}

}  // namespace nr

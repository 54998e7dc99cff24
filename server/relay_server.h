#pragma once
// The running relay: one object that owns the I/O pool, both listeners, the
// per-thread lists of live connections, the registry and its lock, the
// delivery path and the counters. start() opens the gRPC port and then the
// HTTP/WebSocket port; stop() closes both listeners, asks every connection
// to end, and returns once all have and the I/O threads are done.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/async_mutex.h"
#include "base/error.h"
#include "base/live.h"
#include "api/api_connection.h"
#include "base/metric_list.h"
#include "broker/link.h"
#include "core/counters.h"
#include "core/delivery.h"
#include "core/registry.h"
#include "ops/ops_session.h"
#include "servegrpc/grpc_connection.h"
#include "servegrpc/notification_server.h"
#include "tls/tls_context.h"
#include "server/io_pool.h"
#include "websocket/http_session.h"

namespace nr {

struct RelaySettings {
  WebSocketServerSettings http;  // port 8088 and what its connections need
  unsigned short grpcPort = 8090;
  // With a token, every gRPC call must carry it (see GrpcContext).
  std::string grpcCallerToken;
  unsigned ioThreads = 1;
  // The metrics and health listener; none when unset.
  std::optional<asio::ip::tcp::endpoint> metrics;
  // The publisher API's listener (HTTP/1.1 and gRPC); none when unset.
  std::optional<asio::ip::tcp::endpoint> api;
  // With a drain time, SIGTERM and SIGINT start a drain (see below) instead
  // of ending the process.
  std::optional<std::chrono::milliseconds> drainTime;
  // With a broker, this node is one of several: records for users held
  // elsewhere go through Redis (see broker/redis_link.h).
  std::optional<broker::LinkSettings> broker;
  // With contexts, the WebSocket/HTTP and gRPC ports and the publisher
  // API speak TLS, and the metrics port too when metricsTls is set. SIGHUP, and a change to the
  // files, then load them again.
  std::shared_ptr<tls::Contexts> tls;
  bool metricsTls = false;
  // A handshake that has not ended by then ends the connection.
  std::chrono::milliseconds tlsHandshakeTime{10000};
};

// A drain: the listeners close, /readyz answers 503, every WebSocket client
// gets a close frame 1001 and every gRPC connection a GOAWAY; wait() returns
// once all connections have gone or the drain time has passed, or at a
// second signal. stop() then closes what is left.
class RelayServer final : public ops::Source {
 public:
  explicit RelayServer(RelaySettings settings);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Starts the I/O threads, opens the gRPC port and serves it, then opens
  // the HTTP port, prints the start-up banner and serves it. A port that
  // cannot be opened is an error whose text is the whole fatal line; what
  // was started is stopped again.
  Error start();

  // Ends the server (see above). Call it from outside the I/O threads; a
  // second call does nothing.
  void stop();

  // Blocks until stop() has finished, or a drain has ended.
  void wait();

  // Starts a drain, as the first signal does (from any thread).
  void drain(std::string_view why = "drain");

  // The ports as bound (useful when 0 asked for any free port).
  unsigned short grpcPort() const { return grpcPort_; }
  unsigned short httpPort() const { return httpPort_; }
  unsigned short metricsPort() const { return metricsPort_; }
  unsigned short apiPort() const { return apiPort_; }

  const Counters& counters() const { return counters_; }

  // Delivers a record through the delivery path, as a gRPC call would, from
  // any thread; done() runs on an I/O thread or the calling one.
  void deliver(const Notification& record, Delivery::Done done);

  // The event loop of I/O thread i (taken modulo their number), for work
  // that should run there as a connection's own work does.
  asio::io_context& loop(size_t i) { return pool_.context(i % pool_.size()); }

  // Entries in the registry now, read under its lock. Not from an I/O
  // thread: it waits for the answer.
  size_t registeredUsers();

  // The operations port's source.
  std::string metricsText() override;
  // The owner's own families: accept back-offs by port, the build.
  void addServerMetrics(std::vector<metrics::Family>& out) const;
  void addTlsMetrics(std::vector<metrics::Family>& out) const;
  ops::Readiness readiness() const override;
  void probeLoops(std::function<void()> allAnswered) override;

 private:
  enum class Side { Http, Grpc, Ops, Api };

  Error StartGRPCServer();
  Error StartWebSocketServer();
  // Opens a listener on an address given by a setting (the operations
  // port, the publisher API) and accepts on it; shown: the address as lines
  // name it; a port that cannot be opened is failed(shown, step, error).
  using ListenFailed = std::string (*)(std::string_view, std::string_view, std::string_view);
  Error startListener(std::optional<asio::ip::tcp::acceptor>& acceptor, const asio::ip::tcp::endpoint& ep, Side side,
                      std::string& shown, unsigned short& port, ListenFailed failed);
  asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor& acceptor, Side side);
  // Whether the side's connections begin with a TLS handshake.
  bool tlsOn(Side side) const;
  // A new connection of a TLS listener: the handshake, then the side's
  // pump. The connection is on its thread's list from the start.
  asio::awaitable<void> serveTls(Socket socket, Side side, size_t index);
  // Loads the TLS files again (why: what asked for it); refused, the old
  // ones stay and a line says why.
  void reloadTls(std::string_view why);
  void waitForHangUp();
  // Every few seconds: whether a TLS file changed.
  asio::awaitable<void> watchTlsFiles();
  // On the first I/O thread.
  void beginDrain(std::string_view why);
  void endDrain();
  void closeListeners();
  void waitForSignal();
  // Readiness, status and watchdog messages to a service manager.
  asio::awaitable<void> serviceManagerLoop();
  uint64_t openConnections() const;

  RelaySettings settings_;
  Counters counters_;
  metrics::List metrics_;  // every layer's families, in the order a scrape shows them
  SendQueueTotal wsQueued_;
  AsyncMutex wsMu;
  Registry ws;
  Delivery delivery_{ws, wsMu, counters_};
  notificationServer service_{delivery_};
  HttpContext httpContext_;
  GrpcContext grpcContext_{service_, counters_, settings_.grpcCallerToken};
  std::unique_ptr<broker::Link> broker_;
  // The publisher API, when it listens: its calls, their gRPC form, and the
  // listener's own counts.
  Counters apiCounters_;
  std::unique_ptr<api::Publisher> publisher_;
  std::unique_ptr<api::RelayService> relayService_;
  std::unique_ptr<api::ApiContext> apiContext_;
  std::optional<asio::ip::tcp::acceptor> apiAcceptor_;
  unsigned short apiPort_ = 0;
  std::string apiAddress_;
  std::vector<std::unique_ptr<LiveList>> live_;  // one per I/O thread
  std::optional<asio::ip::tcp::acceptor> grpcAcceptor_, httpAcceptor_, metricsAcceptor_;
  unsigned short grpcPort_ = 0, httpPort_ = 0, metricsPort_ = 0;
  std::string metricsAddress_;  // as given, for its lines
  ops::Context opsContext_{*this};
  std::vector<std::unique_ptr<LiveList>> opsLive_;  // the operations port's connections, per I/O thread
  std::atomic<bool> grpcListening_{false}, httpListening_{false};

  // The drain (on the first I/O thread, but for the flags).
  std::optional<asio::signal_set> signals_;
  std::optional<asio::steady_timer> drainTimer_;
  std::optional<asio::steady_timer> serviceTimer_;
  std::optional<asio::signal_set> hangUp_;        // SIGHUP, with TLS only
  std::optional<asio::steady_timer> tlsWatch_;    // the files' watch, with TLS only
  std::atomic<bool> draining_{false};
  bool drainOver_ = false;  // under stateMu_
  size_t listsDrained_ = 0;  // under stateMu_
  struct DrainArg {
    RelayServer* server = nullptr;
    bool emptied = false;  // under stateMu_
  };
  std::vector<DrainArg> drainArgs_;  // one per I/O thread
  std::chrono::steady_clock::time_point drainStart_;

  std::mutex stateMu_;
  std::condition_variable stateCv_;
  bool started_ = false;
  bool stopped_ = false;
  std::atomic<bool> stopping_{false};

  // Last, so that it goes first: the handlers it still holds refer to the
  // members above.
  IoPool pool_;
};

}  // namespace nr

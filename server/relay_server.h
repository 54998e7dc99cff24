#pragma once
// The running relay: one object that owns the I/O pool, both listeners, the
// per-thread lists of live connections, the registry and its lock, the
// delivery path and the counters. start() opens the gRPC port and then the
// HTTP/WebSocket port; stop() closes both listeners, asks every connection
// to end, and returns once all have and the I/O threads are done.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/async_mutex.h"
#include "core/counters.h"
#include "core/delivery.h"
#include "core/error.h"
#include "core/io_pool.h"
#include "core/live.h"
#include "core/registry.h"
#include "realtime/http_session.h"
#include "servegrpc/grpc_connection.h"
#include "servegrpc/notification_server.h"

namespace nr {

struct RelaySettings {
  WebSocketServerSettings http;  // port 8088 and what its connections need
  unsigned short grpcPort = 8090;
  unsigned ioThreads = 1;
};

class RelayServer {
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

  // Blocks until stop() has finished.
  void wait();

  // The ports as bound (useful when 0 asked for any free port).
  unsigned short grpcPort() const { return grpcPort_; }
  unsigned short httpPort() const { return httpPort_; }

  const Counters& counters() const { return counters_; }

  // Delivers a record through the delivery path, as a gRPC call would, from
  // any thread; done() runs on an I/O thread or the calling one.
  void deliver(const Notification& record, Delivery::Done done);

  // Entries in the registry now, read under its lock. Not from an I/O
  // thread: it waits for the answer.
  size_t registeredUsers();

 private:
  enum class Side { Http, Grpc };

  Error StartGRPCServer();
  Error StartWebSocketServer();
  asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor& acceptor, Side side);

  RelaySettings settings_;
  Counters counters_;
  AsyncMutex wsMu;
  Registry ws;
  Delivery delivery_{ws, wsMu, counters_};
  notificationServer service_{delivery_};
  HttpContext httpContext_;
  GrpcContext grpcContext_{service_, counters_};
  std::vector<std::unique_ptr<LiveList>> live_;  // one per I/O thread
  std::optional<asio::ip::tcp::acceptor> grpcAcceptor_, httpAcceptor_;
  unsigned short grpcPort_ = 0, httpPort_ = 0;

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

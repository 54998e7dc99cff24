#pragma once
// The operations port (metrics and health) as a thin pump: reads requests
// with Beast's parser, within a head limit and a read deadline, and writes
// the answers that ops_http and the server's source give.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "base/live.h"
#include "ops/ops_http.h"

#include "tls/stream.h"

namespace nr::ops {

namespace asio = boost::asio;

using OpsSocket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

// What the port reports on, implemented by the server.
class Source {
 public:
  virtual ~Source() = default;
  // The metrics exposition, now.
  virtual std::string metricsText() = 0;
  virtual Readiness readiness() const = 0;
  // Runs a task on every event loop; allAnswered() runs (on some thread)
  // once every loop has run it.
  virtual void probeLoops(std::function<void()> allAnswered) = 0;
};

// Connections served at once. When all places are taken, a new connection
// takes the place of the oldest one still waiting for (the rest of) a
// request, which is closed; with none waiting, the new one is closed.
constexpr size_t kMaxConnections = 64;
constexpr size_t kHeadLimit = 8192;

struct Waiting;  // a connection reading a request

struct Context {
  explicit Context(Source& s) : source(s) {}
  Source& source;
  std::atomic<size_t> connections{0};
  std::mutex waitingMu;
  std::list<std::shared_ptr<Waiting>> waiting;  // oldest first
};

// Whether one more connection may be served (counted until it ends); may
// close the oldest waiting one to make room.
bool admit(Context& ctx);

asio::awaitable<void> serve(Stream stream, Context& ctx, LiveList& live);

}  // namespace nr::ops

#pragma once
// The operations port (metrics and health) as a thin pump: reads requests
// with Beast's parser, within a head limit and a read deadline, and writes
// the answers that ops_http and the server's source give.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <string>

#include "core/live.h"
#include "ops/ops_http.h"

namespace nr::ops {

namespace asio = boost::asio;

using OpsSocket = asio::basic_stream_socket<asio::ip::tcp, asio::strand<asio::io_context::executor_type>>;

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

// Connections served at once; more are closed as they come.
constexpr size_t kMaxConnections = 64;
constexpr size_t kHeadLimit = 8192;

struct Context {
  Source& source;
  std::atomic<size_t> connections{0};
};

// Whether one more connection may be served (counted until it ends).
bool admit(Context& ctx);

asio::awaitable<void> serve(OpsSocket socket, Context& ctx, LiveList& live);

}  // namespace nr::ops

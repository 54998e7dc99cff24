#pragma once
// The publisher API's listener connections: the first bytes tell the two
// forms apart (HTTP/2's client preface: gRPC with prior knowledge; anything
// else: HTTP/1.1), and the connection is then served by the gRPC pump with
// the Relay service, or by the HTTP/1.1 pump here, which reads requests
// with Beast's parser (head and body bounded, deadlines) and answers what
// api_http and the Publisher give.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "api/publisher.h"
#include "base/live.h"
#include "core/counters.h"
#include "servegrpc/grpc_connection.h"

namespace nr::api {

constexpr size_t kHeadLimit = 16 * 1024;
// A connection must send its first bytes, and a kept-alive one its next
// request, within kIdleDeadline; a request, once begun, must arrive whole
// within kRequestDeadline.
constexpr auto kIdleDeadline = std::chrono::seconds(120);
constexpr auto kRequestDeadline = std::chrono::seconds(30);

// The Relay service over gRPC: reads the request message, checks it, and
// calls the publisher.
class RelayService final : public RelayCalls {
 public:
  explicit RelayService(Publisher& publisher) : publisher_(publisher) {}
  void call(grpc::RelayMethod method, std::string_view message, const asio::any_io_executor& ex,
            Answer answer) override;

 private:
  Publisher& publisher_;
};

struct ApiContext {
  Publisher& publisher;
  // The listener's own counts (connections, gRPC statuses): the metrics of
  // ports 8088 and 8090 do not include them.
  Counters& counters;
  const std::string& callerToken;
  GrpcContext grpc;  // with relay set
};

// Serves an accepted connection until it ends; on `live` while it lasts.
asio::awaitable<void> serveApi(Stream stream, ApiContext& context, LiveList& live);

}  // namespace nr::api

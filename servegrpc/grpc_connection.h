#pragma once
// One gRPC client connection: the pump that moves bytes between a TCP
// socket, a timer and the connection's gRPC session, on the socket's
// loop.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "base/live.h"
#include "core/counters.h"
#include "servegrpc/grpc_answers.h"
#include "servegrpc/notification_server.h"
#include "tls/stream.h"

namespace nr {

// The publisher API's calls as the gRPC side hands them over: the request
// message's bytes (valid during the call only) and where the answer goes,
// called once, on ex: OK (code 0) with the reply message's bytes, or another
// status.
class RelayCalls {
 public:
  virtual ~RelayCalls() = default;
  using Answer = std::function<void(grpc::CallStatus status, std::string reply)>;
  virtual void call(grpc::RelayMethod method, std::string_view message, const asio::any_io_executor& ex,
                    Answer answer) = 0;
};

struct GrpcContext {
  notificationServer& service;
  Counters& counters;
  // With a token, every call must carry "authorization: Bearer <token>".
  const std::string& callerToken;
  // Set: the connections serve the publisher API's Relay service instead of
  // the notification method.
  RelayCalls* relay = nullptr;
};

// Serves the accepted socket until the connection ends. The connection is on
// `live` (the list of the socket's thread) while it lasts. initial: bytes
// already read from the socket.
void serveGrpcConnection(Stream stream, LiveList& live, GrpcContext& context, std::string initial = {});

}  // namespace nr

#pragma once
// One gRPC client connection: the pump that moves bytes between a TCP
// socket, a timer and the connection's gRPC session, on the socket's
// strand.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "base/live.h"
#include "core/counters.h"
#include "servegrpc/notification_server.h"

namespace nr {

using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<asio::ip::tcp, Strand>;

struct GrpcContext {
  notificationServer& service;
  Counters& counters;
  // With a token, every call must carry "authorization: Bearer <token>".
  const std::string& callerToken;
};

// Serves the accepted socket until the connection ends. The connection is on
// `live` (the list of the socket's thread) while it lasts.
void serveGrpcConnection(Socket socket, LiveList& live, GrpcContext& context);

}  // namespace nr

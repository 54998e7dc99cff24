#pragma once
// The gRPC server on port 8090.

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/async_mutex.h"
#include "core/io_pool.h"
#include "core/error.h"
#include "core/registry.h"

namespace nr {

constexpr std::string_view kMethodPath = "/NotificationGrpcService/SendGrpcNotification";

// Opens port 8090 on every local address (IPv4 and IPv6) and starts serving
// in the background. Returns "Faild to listen on port 8090: ..." when the
// port cannot be opened. A later accept failure that is not passing ends the
// process with a fatal line.
// Connections are served on the I/O pool.
Error StartGRPCServer(Registry& ws, AsyncMutex& wsMu, IoPool& pool, unsigned short port = 8090);

// The answer (status code and message) that the server gives itself for a
// request path other than the method's.
struct PathAnswer {
  int code;
  std::string message;
};
std::optional<PathAnswer> answerForPath(std::string_view path);

// A text in double quotes with escapes, for messages.
std::string quoted(std::string_view s);

}  // namespace nr

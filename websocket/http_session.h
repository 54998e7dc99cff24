#pragma once
// One HTTP connection on the WebSocket port: the pump that reads requests
// (Beast's parser), lets the request handling decide (http_answer.h),
// writes the answers, and hands an upgraded connection to its WebSocket
// handler.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "base/live.h"
#include "core/counters.h"
#include "websocket/ws_connection.h"

namespace nr {

// Signed-token handshakes (see jwt.h); off with an empty key.
struct WsAuthSettings {
  std::string key;
  double leewaySeconds = 30;
};

struct WebSocketServerSettings {
  std::vector<std::string> trustedOrigins;
  WsAuthSettings auth;
  WsSettings ws;
  unsigned short port = 8088;
  // HTTP connections served at once; later ones are refused with 503.
  size_t maxConnections = 262144;
};

// What an HTTP connection needs of the server that runs it.
struct HttpContext {
  const std::vector<std::string>& trustedOrigins;
  const WsAuthSettings& auth;
  size_t maxConnections;
  WsContext websocket;
  Counters& counters;
  std::atomic<size_t> connections{0};  // served as HTTP now
};

// Counts a new connection in if the limit allows; false when it must be
// refused.
inline bool admitHttp(HttpContext& ctx) {
  if (ctx.connections.load(std::memory_order_relaxed) >= ctx.maxConnections) return false;
  ctx.connections.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Serves an admitted connection: requests and answers until it closes or
// becomes a WebSocket. It is on `live` (its thread's list) meanwhile, and so
// is the WebSocket connection it may become.
asio::awaitable<void> serveHttp(Stream stream, HttpContext& ctx, LiveList& live);

// Answers 503 and closes, without reading the request.
void refuseHttp(Socket& socket);

}  // namespace nr

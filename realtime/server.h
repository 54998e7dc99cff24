#pragma once
// The HTTP and WebSocket server on port 8088.

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "core/async_mutex.h"
#include "core/io_pool.h"
#include "core/registry.h"
#include "realtime/ws_connection.h"

namespace nr {

struct WebSocketServerSettings {
  std::vector<std::string> trustedOrigins;
  WsSettings ws;
  unsigned short port = 8088;
  // HTTP connections served at once; later ones are refused with 503.
  size_t maxConnections = 262144;
};

// Opens the port (IPv4, every local address), prints the start-up banner and
// serves on the io_context's threads from then on. A port that cannot be
// opened, or an accept failure that is not passing, ends the process with a
// fatal line. The settings must outlive the server.
void StartWebSocketServer(Registry& ws, AsyncMutex& wsMu, IoPool& pool,
                          const WebSocketServerSettings& settings);

}  // namespace nr

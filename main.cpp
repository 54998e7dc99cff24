// notify-relay: relays notifications handed over by gRPC to users' open
// WebSocket connections.

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/async_mutex.h"
#include "core/console.h"
#include "core/io_pool.h"
#include "core/registry.h"
#include "realtime/cors.h"
#include "realtime/server.h"
#include "servegrpc/grpc_server.h"

namespace {

// A whole number from the environment, or the default when unset.
uint64_t numberSetting(const char* name, uint64_t fallback, uint64_t min) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), n);
  if (ec != std::errc() || *end != '\0' || n < min)
    nr::fatal(std::string(name) + ": expected a whole number of at least " + std::to_string(min) + ", got \"" + v + "\"");
  return n;
}

void runIoThread(boost::asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      nr::logLine(std::string("internal error: ") + e.what());
    }
  }
}

}  // namespace

int main() {
  // Settings are read and checked before any port is opened.
  static nr::WebSocketServerSettings wsSettings;
  const char* origins = std::getenv("TRUSTED_ORIGINS");
  if (nr::Error e = nr::parseTrustedOrigins(origins ? origins : "", wsSettings.trustedOrigins)) nr::fatal(e.text());
  wsSettings.ws.readLimit = numberSetting("WS_READ_LIMIT", 65536, 1);
  wsSettings.ws.writeTimeout = std::chrono::milliseconds(numberSetting("WS_WRITE_TIMEOUT_MS", 10000, 1));
  // For tests of the refusal only: the shipped limit is 262,144.
  wsSettings.maxConnections = numberSetting("HTTP_MAX_CONNECTIONS", 262144, 1);

  // The registry and its lock live for the whole process.
  static nr::AsyncMutex wsMu;
  static nr::Registry ws;

  // One I/O pool serves both sides: a thread for every two cores unless set.
  // The kernel's network work runs on the cores too; on a 2-core machine one
  // I/O thread cost less CPU per delivery than two (about 21 against 39 µs)
  // and delivered more per second.
  const unsigned threads =
      static_cast<unsigned>(numberSetting("IO_THREADS", std::max(1u, std::thread::hardware_concurrency() / 2), 1));
  static nr::IoPool pool(threads);
  pool.start(runIoThread);

  // The gRPC side first, waited for; then the WebSocket side.
  if (nr::Error e = nr::StartGRPCServer(ws, wsMu, pool))
    nr::fatal("faild to start grpc server : " + e.text());
  nr::StartWebSocketServer(ws, wsMu, pool, wsSettings);

  for (;;) pause();
}

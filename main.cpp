// notify-relay: relays notifications handed over by gRPC to users' open
// WebSocket connections.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/async_mutex.h"
#include "core/console.h"
#include "core/registry.h"
#include "realtime/cors.h"

int main() {
  // The one setting: origins trusted by the CORS step. Checked before any
  // port is opened.
  std::vector<std::string> trustedOrigins;
  const char* env = std::getenv("TRUSTED_ORIGINS");
  if (nr::Error e = nr::parseTrustedOrigins(env ? env : "", trustedOrigins)) nr::fatal(e.text());

  // The registry and its lock live for the whole process.
  static nr::AsyncMutex wsMu;
  static nr::Registry ws;

  for (;;) pause();
}

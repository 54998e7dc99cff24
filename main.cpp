// notify-relay: relays notifications handed over by gRPC to users' open
// WebSocket connections.

#include <malloc.h>

#include <boost/asio/ip/address.hpp>
#include <algorithm>
#include <charconv>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "auth/secret.h"
#include "base/console.h"
#include "broker/redis_url.h"
#include "http1/cors.h"
#include "server/relay_server.h"

namespace {

// Largest values of the settings that are times or thread counts: beyond
// them a time would overflow the clocks' arithmetic, and threads the memory.
constexpr uint64_t kMaxMilliseconds = 86'400'000;  // a day
constexpr uint64_t kMaxLeewaySeconds = 86'400;
constexpr uint64_t kMaxIoThreads = 1024;
constexpr uint64_t kNoMax = UINT64_MAX;
constexpr uint64_t kMaxUserConnections = 1024;

// A whole number from the environment, or the default when unset (or, unless
// emptyIsUnset is false, set but empty).
uint64_t numberSetting(const char* name, uint64_t fallback, uint64_t min, uint64_t max = kNoMax,
                       bool emptyIsUnset = true) {
  const char* v = std::getenv(name);
  if (!v || (!*v && emptyIsUnset)) return fallback;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), n);
  if (ec != std::errc() || *end != '\0' || n < min || n > max) {
    const std::string range = max == kNoMax ? "of at least " + std::to_string(min)
                                            : "from " + std::to_string(min) + " to " + std::to_string(max);
    nr::fatal(std::string(name) + ": expected a whole number " + range + ", got \"" + v + "\"");
  }
  return n;
}

// A port number from the environment (0: any free port), or the default.
unsigned short portSetting(const char* name, unsigned short fallback) {
  const uint64_t n = numberSetting(name, fallback, 0);
  if (n > 65535) nr::fatal(std::string(name) + ": expected a port number from 0 to 65535, got \"" + std::getenv(name) + "\"");
  return static_cast<unsigned short>(n);
}

// A listener's address (METRICS_ADDR, API_ADDR): host:port, where host is an
// IP address (IPv6 in brackets), "localhost", or empty for every address.
std::optional<boost::asio::ip::tcp::endpoint> addressSetting(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  const std::string s = v;
  auto bad = [&] { nr::fatal(std::string(name) + ": expected host:port, got \"" + s + "\""); };
  const size_t colon = s.rfind(':');
  if (colon == std::string::npos) bad();
  std::string host = s.substr(0, colon);
  const std::string port = s.substr(colon + 1);
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p > 65535) bad();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  if (host.empty()) host = "0.0.0.0";
  boost::system::error_code err;
  const auto address = boost::asio::ip::make_address(host, err);
  if (err) bad();
  return boost::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(p));
}

// A switch from the environment: unset or empty off, "1" on, "0" off.
bool switchSetting(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || std::strcmp(v, "0") == 0) return false;
  if (std::strcmp(v, "1") == 0) return true;
  nr::fatal(std::string(name) + ": expected 0 or 1, got \"" + v + "\"");
}

std::string textSetting(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// TLS on the listeners: the certificate and key as a pair, and the settings
// that make sense only with them.
void tlsSettings(nr::RelaySettings& settings) {
  nr::tls::Files files{textSetting("TLS_CERT_FILE"), textSetting("TLS_KEY_FILE"), textSetting("GRPC_TLS_CLIENT_CA_FILE")};
  const bool metricsTls = switchSetting("METRICS_TLS");
  if (files.cert.empty() && files.key.empty()) {
    if (metricsTls) nr::fatal("METRICS_TLS: needs TLS_CERT_FILE and TLS_KEY_FILE");
    if (!files.clientCa.empty()) nr::fatal("GRPC_TLS_CLIENT_CA_FILE: needs TLS_CERT_FILE and TLS_KEY_FILE");
    return;
  }
  if (files.key.empty()) nr::fatal("TLS_KEY_FILE: needed with TLS_CERT_FILE");
  if (files.cert.empty()) nr::fatal("TLS_CERT_FILE: needed with TLS_KEY_FILE");
  nr::Error e;
  std::unique_ptr<nr::tls::Contexts> contexts = nr::tls::Contexts::load(std::move(files), e);
  if (!contexts) nr::fatal(e.text());
  settings.tls = std::move(contexts);
  settings.metricsTls = metricsTls;
  settings.tlsHandshakeTime =
      std::chrono::milliseconds(numberSetting("TLS_HANDSHAKE_TIMEOUT_MS", 10000, 1, kMaxMilliseconds));
}

}  // namespace

int main() {
  // Buffers of 256 KiB and more (large records and request messages) are
  // mapped on their own and go back to the system when freed; without a
  // fixed threshold the allocator raises it after the first such buffer and
  // keeps the later ones' memory.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  // Settings are read and checked before any port is opened.
  nr::RelaySettings settings;
  const char* origins = std::getenv("TRUSTED_ORIGINS");
  if (nr::Error e = nr::parseTrustedOrigins(origins ? origins : "", settings.http.trustedOrigins)) nr::fatal(e.text());
  settings.http.ws.readLimit = numberSetting("WS_READ_LIMIT", 65536, 1);
  settings.http.ws.writeTimeout = std::chrono::milliseconds(numberSetting("WS_WRITE_TIMEOUT_MS", 10000, 1, kMaxMilliseconds));
  settings.http.ws.sendQueueBytes = numberSetting("WS_SEND_QUEUE_BYTES", 1 << 20, 0);
  settings.http.ws.sendQueueTotalBytes = numberSetting("WS_SEND_QUEUE_TOTAL_BYTES", 256 << 20, 1);
  // Connections kept per user; unset, 0 (one, replaced by the next). Set
  // but empty is refused: the setting changes what a delivery reaches.
  settings.http.ws.userConnections =
      static_cast<size_t>(numberSetting("WS_USER_CONNECTIONS", 0, 1, kMaxUserConnections, false));
  // For tests of the refusal only: the shipped limit is 262,144.
  settings.http.maxConnections = numberSetting("HTTP_MAX_CONNECTIONS", 262144, 1);
  // One I/O pool serves both sides: a thread for every two cores unless set.
  // The kernel's network work runs on the cores too; on a 2-core machine one
  // I/O thread cost less CPU per delivery than two (about 21 against 39 µs)
  // and delivered more per second.
  settings.ioThreads =
      static_cast<unsigned>(numberSetting("IO_THREADS", std::clamp(std::thread::hardware_concurrency() / 2, 1u, static_cast<unsigned>(kMaxIoThreads)), 1, kMaxIoThreads));

  // Signed-token handshakes and the gRPC caller token. Secrets are never
  // printed, not even in the lines that reject a setting.
  if (nr::Error e = nr::secretSetting("WS_AUTH_SECRET", settings.http.auth.key)) nr::fatal(e.text());
  settings.http.auth.leewaySeconds = static_cast<double>(numberSetting("WS_AUTH_LEEWAY_S", 30, 0, kMaxLeewaySeconds));
  if (nr::Error e = nr::secretSetting("GRPC_AUTH_TOKEN", settings.grpcCallerToken)) nr::fatal(e.text());
  settings.metrics = addressSetting("METRICS_ADDR");
  // The publisher API's listener.
  settings.api = addressSetting("API_ADDR");
  // The two ports (several nodes on one machine need other ones).
  settings.http.port = portSetting("WS_PORT", 8088);
  settings.grpcPort = portSetting("GRPC_PORT", 8090);
  // Several nodes over Redis. The URL may hold a password: it is read like
  // the secrets (REDIS_URL or REDIS_URL_FILE) and never printed.
  std::string redisUrl, redisCluster;
  if (nr::Error e = nr::secretSetting("REDIS_URL", redisUrl)) nr::fatal(e.text());
  // Or a Redis Cluster (sharded pub/sub): its seed nodes, read the same way.
  if (nr::Error e = nr::secretSetting("REDIS_CLUSTER", redisCluster)) nr::fatal(e.text());
  if (!redisUrl.empty() && !redisCluster.empty())
    nr::fatal("REDIS_CLUSTER: set either REDIS_URL or REDIS_CLUSTER, not both");
  if (!redisUrl.empty() || !redisCluster.empty()) {
    nr::broker::LinkSettings link;
    if (nr::Error e = redisCluster.empty()
                          ? nr::broker::parseRedisUrl(redisUrl, link.address)
                          : nr::broker::parseRedisClusterUrl(redisCluster, link.address, link.seeds))
      nr::fatal(e.text());
    if (const char* prefix = std::getenv("REDIS_CHANNEL_PREFIX")) link.channelPrefix = prefix;
    if (nr::Error e = nr::secretSetting("REDIS_NODE_SECRET", link.nodeSecret)) nr::fatal(e.text());
    settings.broker = std::move(link);
  }
  tlsSettings(settings);
  if (std::getenv("SHUTDOWN_DRAIN_MS") && *std::getenv("SHUTDOWN_DRAIN_MS"))
    settings.drainTime = std::chrono::milliseconds(numberSetting("SHUTDOWN_DRAIN_MS", 0, 0, kMaxMilliseconds));

  // The server runs until the process is stopped from outside, or a
  // listener fails, which ends the process with its fatal line. With a
  // drain time, SIGTERM and SIGINT drain it, and the process then ends with
  // status 0.
  nr::RelayServer server(std::move(settings));
  if (nr::Error e = server.start()) nr::fatal(e.text());
  server.wait();
  server.stop();
  nr::flushConsole();
  return 0;
}

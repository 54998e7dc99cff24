/*
 * Opens the gRPC port and spreads accepted sockets over the I/O pool. StartGRPCServer binds and
 * listens on its caller's thread, so a port failure comes back as its Error, and then leaves
 * accepting to a detached thread running acceptLoop. That thread takes a pool entry for each
 * socket and hands both on together with the one service object. Beside this path stand a
 * throttled log handler for protobuf and the functions that quote text and pick the status for a
 * path that is not served.
 */
#include "servegrpc/grpc_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <google/protobuf/stubs/logging.h>
#include <mutex>
#include <functional>
#include <thread>

#include "core/accept_errors.h"
#include "core/console.h"
#include "servegrpc/grpc_connection.h"
#include "servegrpc/notification_server.h"

namespace nr {

namespace {

// protobuf's own diagnostics: errors only, and at most a few lines a second,
// so that no client can flood standard error.
bool diagnosticAllowed() {
  static std::mutex mu;
  static auto windowStart = std::chrono::steady_clock::now();
  static int count = 0;
  std::lock_guard lock(mu);
  const auto now = std::chrono::steady_clock::now();
  // A window opens with the first message after the previous one has run out, not on a fixed beat.
  // Its first five calls pass and the sixth is refused. The lock is needed because protobuf may
  // log from several threads.
  if (now - windowStart >= std::chrono::seconds(1)) {
    windowStart = now;
    count = 0;
  }
  return ++count <= 5;
}

void protobufLog(google::protobuf::LogLevel level, const char* /*file*/, int /*line*/, const std::string& message) {
  // The level is tested first, so lesser messages do not use up the allowance.
  if (level < google::protobuf::LOGLEVEL_ERROR || !diagnosticAllowed()) return;
  // Parse failures are answered to the caller; they are not the server's.
  if (message.find("parsing a protocol buffer") != std::string::npos) return;
  logLine("protobuf: " + message);
}

// The listening socket: IPv6 with IPv4 mapped in, or IPv4 alone where the
// machine has no IPv6.
int openListener(unsigned short port, std::string& err) {
  auto fail = [&](const char* op, int fd) {
    // The text is built before the close, which could overwrite errno.
    err = std::string("listen tcp :") + std::to_string(port) + ": " + op + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  };
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // V6ONLY is turned off before the bind so that one socket takes both families. REUSEADDR lets a
  // restarted server bind while old connections linger in TIME_WAIT.
  const int one = 1, zero = 0;
  if (fd >= 0) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    // Once an IPv6 socket exists, a failed bind is final; IPv4 is tried only when that socket
    // cannot be created.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail("bind", fd);
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket", fd);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail("bind", fd);
  }
  if (::listen(fd, SOMAXCONN) != 0) return fail("listen", fd);
  return fd;
}

void acceptLoop(int listener, unsigned short port, IoPool& pool, notificationServer& impl) {
  using namespace std::chrono_literals;
  auto pause = 5ms;
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Kept at once, since the calls that follow may change errno.
      const int e = errno;
      if (!isPassingAcceptError(e)) {
        ::close(listener);
        fatal("faild to server gRPC server : accept tcp [::]:" + std::to_string(port) + ": " + std::strerror(e));
      }
      // An interrupted accept is retried immediately. Other passing errors wait 5 ms, then 10, 20
      // and so on up to 1 s, so that a lasting shortage does not spin the thread.
      if (e != EINTR) {
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::milliseconds>(pause * 2, 1s);
      }
      continue;
    }
    // A success ends the run of errors, so the next one starts from the short wait again.
    pause = 5ms;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    serveGrpcConnection(pool.next(), fd, impl);
  }
}

}  // namespace

std::string quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::optional<PathAnswer> answerForPath(std::string_view path) {
  if (path == kMethodPath) return std::nullopt;
  std::string_view rest = path;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  const size_t slash = rest.rfind('/');
  // Quotes the path as received, with its leading slash if it had one.
  if (slash == std::string_view::npos) return PathAnswer{12, "malformed method name: " + quoted(path)};
  const std::string service(rest.substr(0, slash));
  const std::string method(rest.substr(slash + 1));
  if (service != "NotificationGrpcService") return PathAnswer{12, "unknown service " + service};
  return PathAnswer{12, "unknown method " + method + " for service " + service};
}

Error StartGRPCServer(Registry& ws, AsyncMutex& wsMu, IoPool& pool, unsigned short port) {
  google::protobuf::SetLogHandler(protobufLog);

  std::string err;
  const int listener = openListener(port, err);
  if (listener < 0) return Error("Faild to listen on port " + std::to_string(port) + ": " + err);

  // Never deleted, so the detached thread's reference to it stays valid. The pool is passed by
  // reference as well and must outlive that thread.
  static notificationServer* impl = new notificationServer(wsMu, ws, pool);
  std::thread(acceptLoop, listener, port, std::ref(pool), std::ref(*impl)).detach();
  return {};
}

}  // namespace nr

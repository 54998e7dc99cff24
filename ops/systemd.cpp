#include "ops/systemd.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace nr::ops {

namespace {

// libsystemd is loaded only when a service manager listens: linked in, it
// and the libraries it needs took 1.1 MB more resident memory at start in
// every run, systemd or not.
struct Systemd {
  decltype(&sd_watchdog_enabled) watchdogEnabled = nullptr;
};

std::atomic<uint64_t> dropped{0};

const Systemd& systemd() {
  static const Systemd lib = [] {
    Systemd l;
    if (!serviceManagerListens()) return l;
    void* handle = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return l;
    l.watchdogEnabled = reinterpret_cast<decltype(&sd_watchdog_enabled)>(::dlsym(handle, "sd_watchdog_enabled"));
    return l;
  }();
  return lib;
}

}  // namespace

bool serviceManagerListens() {
  const char* s = std::getenv("NOTIFY_SOCKET");
  return s && *s;
}

// libsystemd's sd_notify sends with a blocking sendmsg: a manager that does
// not read its socket would stall the event loop that sends. The message is
// one datagram to the socket NOTIFY_SOCKET names (a path, or '@' for the
// abstract namespace), sent here without waiting.
void notifyServiceManager(const std::string& state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t len = std::strlen(path);
  if (len >= sizeof addr.sun_path || (path[0] != '/' && path[0] != '@')) return;
  std::memcpy(addr.sun_path, path, len);
  if (path[0] == '@') addr.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  ssize_t n;
  do {
    n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr),
                 addrLen);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) dropped.fetch_add(1, std::memory_order_relaxed);
}

uint64_t droppedServiceMessages() { return dropped.load(std::memory_order_relaxed); }

std::chrono::microseconds watchdogInterval() {
  uint64_t usec = 0;
  const auto enabled = systemd().watchdogEnabled;
  if (!enabled || enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec);
}

}  // namespace nr::ops

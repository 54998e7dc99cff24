#include "ops/systemd.h"

#include <dlfcn.h>
#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>

namespace nr::ops {

namespace {

// libsystemd is loaded only when a service manager listens: linked in, it
// and the libraries it needs took 1.1 MB more resident memory at start in
// every run, systemd or not.
struct Systemd {
  decltype(&sd_notify) notify = nullptr;
  decltype(&sd_watchdog_enabled) watchdogEnabled = nullptr;
};

const Systemd& systemd() {
  static const Systemd lib = [] {
    Systemd l;
    if (!serviceManagerListens()) return l;
    void* handle = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return l;
    l.notify = reinterpret_cast<decltype(&sd_notify)>(::dlsym(handle, "sd_notify"));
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

void notifyServiceManager(const std::string& state) {
  if (const auto notify = systemd().notify) (void)notify(0, state.c_str());
}

std::chrono::microseconds watchdogInterval() {
  uint64_t usec = 0;
  const auto enabled = systemd().watchdogEnabled;
  if (!enabled || enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec);
}

}  // namespace nr::ops

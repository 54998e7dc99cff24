#include "ops/systemd.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>

namespace nr::ops {

bool serviceManagerListens() {
  const char* s = std::getenv("NOTIFY_SOCKET");
  return s && *s;
}

void notifyServiceManager(const std::string& state) {
  if (serviceManagerListens()) (void)sd_notify(0, state.c_str());
}

std::chrono::microseconds watchdogInterval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec);
}

}  // namespace nr::ops

#pragma once
// Messages to the service manager (sd_notify). Each does nothing unless
// NOTIFY_SOCKET is set.

#include <chrono>
#include <string>

namespace nr::ops {

// Whether a service manager listens (NOTIFY_SOCKET set).
bool serviceManagerListens();
void notifyServiceManager(const std::string& state);
// How often the watchdog wants WATCHDOG=1 (WATCHDOG_USEC), or zero.
std::chrono::microseconds watchdogInterval();

}  // namespace nr::ops

#pragma once
// Messages to the service manager (sd_notify). Each does nothing unless
// NOTIFY_SOCKET is set.

#include <chrono>
#include <cstdint>
#include <string>

namespace nr::ops {

// Whether a service manager listens (NOTIFY_SOCKET set).
bool serviceManagerListens();
// Sends one message without ever waiting: one that the manager's socket
// has no room for is dropped (and counted, see droppedServiceMessages()).
void notifyServiceManager(const std::string& state);
// Messages dropped so far.
uint64_t droppedServiceMessages();
// How often the watchdog wants WATCHDOG=1 (WATCHDOG_USEC), or zero.
std::chrono::microseconds watchdogInterval();

}  // namespace nr::ops

#pragma once
// The relay's metrics in the Prometheus text format (0.0.4): the counters
// summed over every thread at the moment of the scrape, the gauges handed
// in, and the standard process metrics read from /proc.

#include <cstddef>
#include <cstdint>
#include <string>
#include <optional>
#include <string_view>

#include "core/counters.h"

namespace nr::ops {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// What the counters do not hold.
struct Gauges {
  size_t registeredUsers = 0;
  unsigned short httpPort = 8088, grpcPort = 8090;
  std::string_view version;
  // With a broker link (several nodes).
  bool broker = false;
  bool brokerUp = false;
  size_t brokerSubscriptions = 0;
  // With a service manager: its messages dropped for want of room.
  std::optional<uint64_t> serviceMessagesDropped;
};

struct ProcessStats {
  double cpuSeconds = 0;
  double residentBytes = 0;
  double virtualBytes = 0;
  double openFds = 0;
  double maxFds = 0;
  double startTimeSeconds = 0;  // since the epoch
};

// This process, from /proc/self and getrlimit.
ProcessStats readProcessStats();

// The whole exposition.
std::string metricsText(const Counters& counters, const Gauges& gauges, const ProcessStats& process);

}  // namespace nr::ops

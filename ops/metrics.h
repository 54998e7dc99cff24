#pragma once
// The relay's metrics in the Prometheus text format (0.0.4): the families
// that each layer's source makes at the moment of the scrape (counters
// summed over every thread), and the standard process metrics read from
// /proc.

#include <string>
#include <string_view>
#include <vector>

#include "base/metric_list.h"

namespace nr::ops {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The standard process metrics, and with a service manager the messages to
// it dropped for want of room.
void addProcessMetrics(std::vector<metrics::Family>& out);

// The whole exposition: every family the list's sources make, in their order.
std::string metricsText(const metrics::List& list);

}  // namespace nr::ops

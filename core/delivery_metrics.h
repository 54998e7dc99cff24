#pragma once
// The delivery path's metrics: users registered, notifications by result
// (with a broker, also those for users held elsewhere) and how long the
// written ones took.

#include "base/metric_list.h"
#include "core/counters.h"
#include "core/registry.h"

namespace nr {

// Appends the families for a scrape.
void addDeliveryMetrics(std::vector<metrics::Family>& out, const Counters& counters, const Registry& registry, bool broker);

}  // namespace nr

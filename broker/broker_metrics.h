#pragma once
// The link to other nodes' metrics: whether it is up, reconnections, the
// user channels confirmed, records dropped and node messages ignored.

#include "base/metric_list.h"
#include "broker/broker_counts.h"
#include "broker/link.h"

namespace nr::broker {

// Appends the families for a scrape.
void addBrokerMetrics(std::vector<metrics::Family>& out, const Link& link);

}  // namespace nr::broker

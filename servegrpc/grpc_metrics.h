#pragma once
// Port 8090's metrics: gRPC connections and calls by status code.

#include "base/metric_list.h"
#include "core/counters.h"

namespace nr::grpc {

// Appends the families for a scrape.
void addGrpcMetrics(std::vector<metrics::Family>& out, const Counters& counters);

}  // namespace nr::grpc

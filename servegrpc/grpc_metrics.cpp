/*
 * Turns the counters into metric families for one scrape, with open connections derived from the
 * opened and closed counts.
 */
#include "servegrpc/grpc_metrics.h"

#include "core/counter_metrics.h"

namespace nr::grpc {

void addGrpcMetrics(std::vector<metrics::Family>& out, const Counters& c) {
  out.push_back(metrics::openNow(c, "notify_relay_grpc_connections", "Open gRPC (HTTP/2) connections.",
                                 Count::GrpcOpened, Count::GrpcClosed));
  out.push_back(metrics::total(c, "notify_relay_grpc_connections_opened_total", "gRPC connections accepted.",
                               Count::GrpcOpened));
  auto calls = metrics::counter("notify_relay_grpc_calls_total", "gRPC calls answered, by status code.");
  // Codes that have not occurred are sampled as well, so the set of series stays the same from
  // scrape to scrape.
  for (int code = 0; code < static_cast<int>(kGrpcCodes); ++code)
    calls.sample(static_cast<double>(c.grpcTotal(code)), {{"code", std::to_string(code)}});
  out.push_back(std::move(calls));
}

}  // namespace nr::grpc

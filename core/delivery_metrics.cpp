/*
 * Reads the registry's size and the counters and appends three families to the caller's list: a
 * gauge, a total split by result, and a histogram of write durations. Nothing is kept between
 * calls. The counters deal in nanoseconds and separate slots, which are turned here into seconds
 * and running totals.
 */
#include "core/delivery_metrics.h"

#include <limits>

#include "core/counter_metrics.h"

namespace nr {

void addDeliveryMetrics(std::vector<metrics::Family>& out, const Counters& c, const Registry& registry, bool broker) {
  out.push_back(metrics::gauge("notify_relay_registered_users", "User ids in the registry of open connections.")
                    .sample(static_cast<double>(registry.sizeNow())));
  auto results = metrics::byLabel(c, "notify_relay_notifications_total",
                                  "Notifications handed to the relay, by result.", "result",
                                  {{"delivered", Count::Delivered},
                                   {"not_connected", Count::NotConnected},
                                   {"write_failed", Count::WriteFailed}});
  // Without a broker these three results are left out altogether, not reported as zero.
  if (broker) {
    // For users held elsewhere: handed to the broker, or dropped because
    // it could not be reached.
    for (const auto& [value, what] : {std::pair{"published", Count::Published},
                                      {"not_connected_anywhere", Count::NotConnectedAnywhere},
                                      {"broker_unavailable", Count::BrokerUnavailable}})
      results.sample(static_cast<double>(c.total(what)), {{"result", value}});
  }
  out.push_back(std::move(results));
  auto f = metrics::family("notify_relay_delivery_duration_seconds",
                           "From a notification's arrival to the end of its WebSocket write, for records written.",
                           metrics::Type::Histogram);
  uint64_t sumNs = 0;
  const auto counts = c.durations(sumNs);
  // A bucket also counts those below it: slot counts 2, 3 and 1 are reported as 2, 5 and 6.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < kDurationSlots; ++i) {
    cumulative += counts[i];
    const double bound = i < kDurationBounds.size() ? static_cast<double>(kDurationBounds[i]) / 1e9
                                                    : std::numeric_limits<double>::infinity();
    f.buckets.push_back({bound, cumulative});
  }
  // Taken from the slots just added up, so the count equals the last bucket's.
  f.count = cumulative;
  f.sum = static_cast<double>(sumNs) / 1e9;
  out.push_back(std::move(f));
}

}  // namespace nr

#include "broker/broker_metrics.h"

#include "core/counter_metrics.h"

namespace nr::broker {

void addBrokerMetrics(std::vector<metrics::Family>& out, const Counters& c, const RedisLink& link) {
  out.push_back(metrics::gauge("notify_relay_broker_up", "Whether the link to the broker (Redis) is up.")
                    .sample(link.up() ? 1 : 0));
  out.push_back(metrics::total(c, "notify_relay_broker_reconnects_total",
                               "Links to the broker made again after one was lost.", Count::BrokerReconnects));
  out.push_back(metrics::gauge("notify_relay_broker_subscriptions",
                               "User channels the broker has confirmed for this node.")
                    .sample(static_cast<double>(link.subscriptions())));
  out.push_back(metrics::total(c, "notify_relay_broker_dropped_total",
                               "Records from the broker dropped: malformed, or too many deliveries waiting.",
                               Count::BrokerDropped));
  out.push_back(metrics::byLabel(
      c, "notify_relay_broker_rejected_total",
      "Node messages ignored: without the right tag, or an announce from a node not heard alive.", "reason",
      {{"bad_tag", Count::BrokerRejectedTag}, {"unknown_node", Count::BrokerRejectedUnknownNode}}));
}

}  // namespace nr::broker

/*
 * Builds the metric families of one scrape from the link: the up gauge, the totals in its
 * BrokerCounts and the gauge of confirmed subscriptions. The same list then goes to the link's own
 * addMetrics, so families that only one kind of link has come last.
 */
#include "broker/broker_metrics.h"

#include <string>

namespace nr::broker {

void addBrokerMetrics(std::vector<metrics::Family>& out, const Link& link) {
  out.push_back(metrics::gauge("notify_relay_broker_up", "Whether the link to the broker (Redis) is up.")
                    .sample(link.up() ? 1 : 0));
  const BrokerCounts& n = link.counts();
  // Totals are kept as integers and exported as doubles, which stay exact up to 2^53.
  auto total = [&n](std::string name, std::string help, BrokerCount what) {
    return metrics::counter(std::move(name), std::move(help)).sample(static_cast<double>(n.total(what)));
  };
  out.push_back(total("notify_relay_broker_reconnects_total", "Links to the broker made again after one was lost.",
                      BrokerCount::Reconnects));
  out.push_back(metrics::gauge("notify_relay_broker_subscriptions",
                               "User channels the broker has confirmed for this node.")
                    .sample(static_cast<double>(link.subscriptions())));
  out.push_back(total("notify_relay_broker_dropped_total",
                      "Records from the broker dropped: malformed, or too many deliveries waiting.",
                      BrokerCount::Dropped));
  auto rejected = metrics::counter(
      "notify_relay_broker_rejected_total",
      "Node messages ignored: without the right tag, or an announce from a node not heard alive.");
  // Both reasons are samples of one family, so summing over the label gives all ignored node
  // messages.
  rejected.sample(static_cast<double>(n.total(BrokerCount::RejectedTag)), {{"reason", "bad_tag"}});
  rejected.sample(static_cast<double>(n.total(BrokerCount::RejectedUnknownNode)), {{"reason", "unknown_node"}});
  out.push_back(std::move(rejected));
  link.addMetrics(out);
}

}  // namespace nr::broker

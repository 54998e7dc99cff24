#pragma once
// Metric families made of the counters' totals at the moment of a scrape.

#include <initializer_list>
#include <string>
#include <utility>

#include "base/metric_list.h"
#include "core/counters.h"

namespace nr::metrics {

inline Family total(const Counters& c, std::string name, std::string help, Count what) {
  return counter(std::move(name), std::move(help)).sample(static_cast<double>(c.total(what)));
}

// Connections open now: opened less closed.
inline Family openNow(const Counters& c, std::string name, std::string help, Count opened, Count closed) {
  return gauge(std::move(name), std::move(help)).sample(static_cast<double>(c.open(opened, closed)));
}

// A counter family with one sample per value of its label.
inline Family byLabel(const Counters& c, std::string name, std::string help, const std::string& label,
                      std::initializer_list<std::pair<const char*, Count>> values) {
  Family f = counter(std::move(name), std::move(help));
  for (const auto& [value, what] : values) f.sample(static_cast<double>(c.total(what)), {{label, value}});
  return f;
}

}  // namespace nr::metrics

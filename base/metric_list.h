#pragma once
// Metrics as each layer declares them, without an exposition format: a
// family (name, help, type) and its samples, made at the moment of a scrape
// by the sources the layers registered, in the order they registered. The
// operations port walks the list and writes it out.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace nr::metrics {

enum class Type { Counter, Gauge, Histogram };

using Labels = std::vector<std::pair<std::string, std::string>>;

struct Sample {
  Labels labels;
  double value = 0;
};

struct Bucket {
  double upperBound;
  uint64_t cumulativeCount;
};

struct Family {
  std::string name, help;
  Type type = Type::Counter;
  std::vector<Sample> samples;  // a counter's or a gauge's
  // A histogram's (one, without labels): its buckets, count and sum.
  std::vector<Bucket> buckets;
  uint64_t count = 0;
  double sum = 0;

  Family& sample(double value, Labels labels = {}) {
    samples.push_back({std::move(labels), value});
    return *this;
  }
};

inline Family family(std::string name, std::string help, Type type) {
  Family f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}
inline Family counter(std::string name, std::string help) { return family(std::move(name), std::move(help), Type::Counter); }
inline Family gauge(std::string name, std::string help) { return family(std::move(name), std::move(help), Type::Gauge); }

// Appends one layer's families for a scrape.
using Source = std::function<void(std::vector<Family>&)>;

class List {
 public:
  void add(Source source) { sources_.push_back(std::move(source)); }

  std::vector<Family> collect() const {
    std::vector<Family> out;
    for (const auto& s : sources_) s(out);
    return out;
  }

 private:
  std::vector<Source> sources_;
};

}  // namespace nr::metrics

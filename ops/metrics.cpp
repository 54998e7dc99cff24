/*
 * Builds the text that a metrics scrape returns, and reads this process's own figures from the
 * kernel. addProcessMetrics takes one reading through readProcessStats and appends it to the
 * caller's vector as counter and gauge families. metricsText goes the other way: it collects the
 * families of a list, converts each into the prometheus-cpp client model and lets that library's
 * serializer write them. Nothing is kept between calls, so each scrape reads /proc afresh, and a
 * value that could not be read is reported as zero.
 */
#include "ops/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>
#include <sstream>
#include <vector>

#include "ops/systemd.h"

namespace nr::ops {

namespace {

struct ProcessStats {
  double cpuSeconds = 0;
  double residentBytes = 0;
  double virtualBytes = 0;
  double openFds = 0;
  double maxFds = 0;
  double startTimeSeconds = 0;  // since the epoch
};

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Fields of /proc/self/stat after the command name (which may hold spaces).
std::vector<std::string> statFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> out;
  // The last ')' is searched for because the command name may itself hold one: in "7 (a) b) S 1"
  // the name is "a) b", and the fields start at "S".
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream rest(line.substr(close + 2));
  for (std::string f; rest >> f;) out.push_back(f);
  return out;
}

double bootTime() {
  std::ifstream in("/proc/stat");
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double t = 0;
      in >> t;
      return t;
    }
    // Drops the rest of the line, so that only the first word of each line is compared with the
    // key.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

// This process, from /proc/self and getrlimit.
ProcessStats readProcessStats() {
  ProcessStats s;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // Fields are numbered from 1 (the pid); the list starts at field 3.
  const std::vector<std::string> f = statFields();
  // Maps the kernel's field number to an index: field(14) is f[11], field(24) is f[21].
  auto field = [&](size_t n) { return std::stod(f[n - 3]); };
  // Field 24 is the highest one read, so 22 entries are needed; with fewer, these four values stay
  // zero.
  if (f.size() >= 24 - 2) {
    // Both times are in clock ticks: 250 user and 50 system ticks at 100 per second give 3
    // seconds.
    s.cpuSeconds = (field(14) + field(15)) / ticks;  // utime, stime
    // Field 22 counts ticks since boot, so the boot time is added to get a time since the epoch.
    s.startTimeSeconds = bootTime() + field(22) / ticks;
    s.virtualBytes = field(23);
    // The resident size is in pages, unlike the virtual size, which is already in bytes: 1000
    // pages of 4096 make 4096000.
    s.residentBytes = field(24) * page;
  }
  // Since Linux 6.2 the size of /proc/self/fd is the number of open
  // descriptors, at no cost; counting the entries takes about 15 ms at
  // 19,000 connections, on an event loop.
  struct stat st {};
  // An older kernel reports size 0 here, which leads to the count below.
  if (::stat("/proc/self/fd", &st) == 0 && st.st_size > 0) {
    s.openFds = static_cast<double>(st.st_size);
  } else if (DIR* d = ::opendir("/proc/self/fd")) {
    size_t n = 0;
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    s.openFds = static_cast<double>(n - 1);  // less the one reading the directory
  }
  rlimit lim{};
  // The soft limit is reported, since that is the one at which opening a descriptor fails.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) s.maxFds = static_cast<double>(lim.rlim_cur);
  return s;
}

}  // namespace

void addProcessMetrics(std::vector<metrics::Family>& out) {
  // Without a service manager the family is left out altogether, not reported as zero.
  if (serviceManagerListens()) {
    out.push_back(metrics::counter("notify_relay_service_messages_dropped_total",
                                   "Messages to the service manager dropped: its socket had no room.")
                      .sample(static_cast<double>(droppedServiceMessages())));
  }
  const ProcessStats p = readProcessStats();
  out.push_back(metrics::counter("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.")
                    .sample(p.cpuSeconds));
  out.push_back(metrics::gauge("process_resident_memory_bytes", "Resident memory size in bytes.").sample(p.residentBytes));
  out.push_back(metrics::gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.").sample(p.virtualBytes));
  out.push_back(metrics::gauge("process_open_fds", "Number of open file descriptors.").sample(p.openFds));
  out.push_back(metrics::gauge("process_max_fds", "Maximum number of open file descriptors.").sample(p.maxFds));
  out.push_back(metrics::gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.")
                    .sample(p.startTimeSeconds));
}

std::string metricsText(const metrics::List& list) {
  std::vector<MetricFamily> fs;
  // The name, help and label strings are moved out of each family, so they must not be read from f
  // afterwards.
  for (auto& f : list.collect()) {
    MetricFamily m;
    m.name = std::move(f.name);
    m.help = std::move(f.help);
    if (f.type == metrics::Type::Histogram) {
      m.type = MetricType::Histogram;
      ClientMetric c;
      // The counts must already be cumulative, as nothing is summed here: 2 values up to 1 and 3
      // more up to 5 are passed as 2 and 5.
      for (const auto& b : f.buckets) c.histogram.bucket.push_back({b.cumulativeCount, b.upperBound});
      c.histogram.sample_count = f.count;
      c.histogram.sample_sum = f.sum;
      m.metric.push_back(std::move(c));
    } else {
      // A type that is neither histogram nor counter is written as a gauge.
      m.type = f.type == metrics::Type::Counter ? MetricType::Counter : MetricType::Gauge;
      for (auto& s : f.samples) {
        ClientMetric c;
        for (auto& [name, value] : s.labels) c.label.push_back({std::move(name), std::move(value)});
        // The serializer reads the member that matches the family's type, so the value has to go
        // into that one.
        if (m.type == MetricType::Counter) c.counter.value = s.value;
        else c.gauge.value = s.value;
        m.metric.push_back(std::move(c));
      }
    }
    fs.push_back(std::move(m));
  }
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, fs);
  return std::move(out).str();
}

}  // namespace nr::ops

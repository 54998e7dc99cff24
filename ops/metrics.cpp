#include "ops/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>
#include <sstream>
#include <vector>

namespace nr::ops {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

MetricFamily family(std::string name, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

void sample(MetricFamily& f, double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  if (f.type == MetricType::Counter) m.counter.value = value;
  else m.gauge.value = value;
  f.metric.push_back(std::move(m));
}

MetricFamily gauge(std::string name, std::string help, double value) {
  MetricFamily f = family(std::move(name), std::move(help), MetricType::Gauge);
  sample(f, value);
  return f;
}

MetricFamily counter(std::string name, std::string help, double value) {
  MetricFamily f = family(std::move(name), std::move(help), MetricType::Counter);
  sample(f, value);
  return f;
}

double total(const Counters& c, Count what) { return static_cast<double>(c.total(what)); }

// A counter family with one sample per value of its label.
MetricFamily byLabel(const Counters& c, std::string name, std::string help, const std::string& label,
                     const std::vector<std::pair<std::string, Count>>& values) {
  MetricFamily f = family(std::move(name), std::move(help), MetricType::Counter);
  for (const auto& [value, what] : values) sample(f, total(c, what), {{label, value}});
  return f;
}

// Fields of /proc/self/stat after the command name (which may hold spaces).
std::vector<std::string> statFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> out;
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
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

}  // namespace

ProcessStats readProcessStats() {
  ProcessStats s;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // Fields are numbered from 1 (the pid); the list starts at field 3.
  const std::vector<std::string> f = statFields();
  auto field = [&](size_t n) { return std::stod(f[n - 3]); };
  if (f.size() >= 24 - 2) {
    s.cpuSeconds = (field(14) + field(15)) / ticks;  // utime, stime
    s.startTimeSeconds = bootTime() + field(22) / ticks;
    s.virtualBytes = field(23);
    s.residentBytes = field(24) * page;
  }
  // Since Linux 6.2 the size of /proc/self/fd is the number of open
  // descriptors, at no cost; counting the entries takes about 15 ms at
  // 19,000 connections, on an event loop.
  struct stat st {};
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
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) s.maxFds = static_cast<double>(lim.rlim_cur);
  return s;
}

std::string metricsText(const Counters& c, const Gauges& g, const ProcessStats& p) {
  std::vector<MetricFamily> fs;
  fs.push_back(gauge("notify_relay_ws_connections", "Open WebSocket connections.",
                     static_cast<double>(c.open(Count::WsOpened, Count::WsClosed))));
  fs.push_back(gauge("notify_relay_http_connections", "Open HTTP connections not (yet) upgraded.",
                     static_cast<double>(c.open(Count::HttpOpened, Count::HttpClosed))));
  fs.push_back(gauge("notify_relay_grpc_connections", "Open gRPC (HTTP/2) connections.",
                     static_cast<double>(c.open(Count::GrpcOpened, Count::GrpcClosed))));
  fs.push_back(gauge("notify_relay_registered_users", "User ids in the registry of open connections.",
                     static_cast<double>(g.registeredUsers)));
  fs.push_back(counter("notify_relay_ws_connections_opened_total", "WebSocket connections opened (after the 101).",
                       total(c, Count::WsOpened)));
  fs.push_back(byLabel(c, "notify_relay_ws_connections_closed_total", "WebSocket connections ended, by reason.",
                       "reason",
                       {{"client", Count::WsClosedClient},
                        {"error", Count::WsClosedError},
                        {"write_timeout", Count::WsClosedWriteTimeout},
                        {"slow_consumer", Count::WsClosedSlowConsumer},
                        {"read_limit", Count::WsClosedReadLimit},
                        {"shutdown", Count::WsClosedShutdown},
                        {"token_expired", Count::WsClosedExpired}}));
  fs.push_back(byLabel(c, "notify_relay_ws_handshakes_refused_total",
                       "WebSocket handshakes refused for their token, by reason.", "reason",
                       {{"missing_token", Count::RefusedMissingToken},
                        {"invalid_token", Count::RefusedInvalidToken},
                        {"token_expired", Count::RefusedTokenExpired},
                        {"token_not_yet_valid", Count::RefusedTokenNotYetValid},
                        {"other_user", Count::RefusedOtherUser}}));
  fs.push_back(counter("notify_relay_http_connections_opened_total", "HTTP connections accepted and served.",
                       total(c, Count::HttpOpened)));
  fs.push_back(counter("notify_relay_http_connections_refused_total",
                       "HTTP connections answered 503 for the connection limit.", total(c, Count::HttpRefused)));
  fs.push_back(counter("notify_relay_grpc_connections_opened_total", "gRPC connections accepted.",
                       total(c, Count::GrpcOpened)));
  {
    std::vector<std::pair<std::string, Count>> results = {
        {"delivered", Count::Delivered}, {"not_connected", Count::NotConnected}, {"write_failed", Count::WriteFailed}};
    if (g.broker) {
      // For users held elsewhere: handed to the broker, or dropped because
      // it could not be reached.
      results.push_back({"published", Count::Published});
      results.push_back({"not_connected_anywhere", Count::NotConnectedAnywhere});
      results.push_back({"broker_unavailable", Count::BrokerUnavailable});
    }
    fs.push_back(byLabel(c, "notify_relay_notifications_total", "Notifications handed to the relay, by result.",
                         "result", results));
  }
  if (g.broker) {
    fs.push_back(gauge("notify_relay_broker_up", "Whether the link to the broker (Redis) is up.", g.brokerUp ? 1 : 0));
    fs.push_back(counter("notify_relay_broker_reconnects_total", "Links to the broker made again after one was lost.",
                         total(c, Count::BrokerReconnects)));
    fs.push_back(gauge("notify_relay_broker_subscriptions", "User channels the broker has confirmed for this node.",
                       static_cast<double>(g.brokerSubscriptions)));
    fs.push_back(counter("notify_relay_broker_dropped_total",
                         "Records from the broker dropped: malformed, or too many deliveries waiting.",
                         total(c, Count::BrokerDropped)));
    fs.push_back(byLabel(c, "notify_relay_broker_rejected_total",
                         "Node messages ignored: without the right tag, or an announce from a node not heard alive.",
                         "reason",
                         {{"bad_tag", Count::BrokerRejectedTag}, {"unknown_node", Count::BrokerRejectedUnknownNode}}));
  }
  {
    MetricFamily f =
        family("notify_relay_grpc_calls_total", "gRPC calls answered, by status code.", MetricType::Counter);
    for (int code = 0; code < static_cast<int>(kGrpcCodes); ++code)
      sample(f, static_cast<double>(c.grpcTotal(code)), {{"code", std::to_string(code)}});
    fs.push_back(std::move(f));
  }
  fs.push_back(counter("notify_relay_echoes_total", "Records echoed to the WebSocket client that sent them.",
                       total(c, Count::Echoes)));
  fs.push_back(counter("notify_relay_ws_write_timeouts_total", "Record writes that ran out of time.",
                       total(c, Count::WriteTimeouts)));
  {
    MetricFamily f = family("notify_relay_http_answers_total", "HTTP answers on the WebSocket port, by status.",
                            MetricType::Counter);
    for (size_t i = 0; i < kHttpStatusSlots; ++i)
      sample(f, static_cast<double>(c.httpTotal(i)),
             {{"status", i < kHttpStatuses.size() ? std::to_string(kHttpStatuses[i]) : "other"}});
    fs.push_back(std::move(f));
  }
  {
    MetricFamily f = family("notify_relay_accept_backoffs_total",
                            "Pauses of an accept loop (out of descriptors or memory), by port.", MetricType::Counter);
    sample(f, total(c, Count::HttpAcceptBackoffs), {{"port", std::to_string(g.httpPort)}});
    sample(f, total(c, Count::GrpcAcceptBackoffs), {{"port", std::to_string(g.grpcPort)}});
    fs.push_back(std::move(f));
  }
  {
    MetricFamily f = family("notify_relay_delivery_duration_seconds",
                            "From a notification's arrival to the end of its WebSocket write, for records written.",
                            MetricType::Histogram);
    uint64_t sumNs = 0;
    const auto counts = c.durations(sumNs);
    ClientMetric m;
    uint64_t cumulative = 0;
    for (size_t i = 0; i < kDurationSlots; ++i) {
      cumulative += counts[i];
      const double bound = i < kDurationBounds.size() ? static_cast<double>(kDurationBounds[i]) / 1e9
                                                      : std::numeric_limits<double>::infinity();
      m.histogram.bucket.push_back({cumulative, bound});
    }
    m.histogram.sample_count = cumulative;
    m.histogram.sample_sum = static_cast<double>(sumNs) / 1e9;
    f.metric.push_back(std::move(m));
    fs.push_back(std::move(f));
  }
  if (g.serviceMessagesDropped) {
    fs.push_back(counter("notify_relay_service_messages_dropped_total",
                         "Messages to the service manager dropped: its socket had no room.",
                         static_cast<double>(*g.serviceMessagesDropped)));
  }
  {
    MetricFamily f = family("notify_relay_build_info", "The running build.", MetricType::Gauge);
    sample(f, 1, {{"version", std::string(g.version)}});
    fs.push_back(std::move(f));
  }
  fs.push_back(counter("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", p.cpuSeconds));
  fs.push_back(gauge("process_resident_memory_bytes", "Resident memory size in bytes.", p.residentBytes));
  fs.push_back(gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", p.virtualBytes));
  fs.push_back(gauge("process_open_fds", "Number of open file descriptors.", p.openFds));
  fs.push_back(gauge("process_max_fds", "Maximum number of open file descriptors.", p.maxFds));
  fs.push_back(gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                     p.startTimeSeconds));
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, fs);
  return std::move(out).str();
}

}  // namespace nr::ops

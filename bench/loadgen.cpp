// Load tool for notify-relay: delivery, echo and idle-connection runs against
// a running server on 127.0.0.1, with one machine-readable RESULT line each.
//
//   loadgen deliver --users U --calls N --inflight C --channels K [--per-user K] [--pid PID]
//   loadgen echo    --clients U --messages M --window W [--pid PID]
//   loadgen idle    --clients U --procs P [--pid PID] [--hold SECONDS] [--first F]
//   loadgen churn   --cycles N --concurrency C [--pid PID] [--report EVERY]
//   loadgen presence --api-port P --ids N --calls M --inflight C [--pid PID]
//
// deliver --api-port P sends the calls to the publisher API's Relay service
// on port P instead of the notification method: one Publish per call (with
// --wait-ms W), or with --batch B one PublishBatch of B items per B calls.
// Every mode that calls prints the calls' own round trips (call_p50_us,
// call_p99_us) beside the deliveries' latencies.
//
// deliver --random 1 addresses a pseudo-random user per call instead of going
// round the users in turn. --user-prefix P names the users (or, for echo,
// the clients) P0, P1, ... (u0, u1, ... and e0, e1, ... without it), so that
// several runs can share a server; --start-at
// MS (milliseconds since the epoch) holds the calls back until then, so that
// their measured windows coincide (start_late_ms says by how much a tool
// missed it).
//
// --token-secret KEY: every WebSocket handshake carries a signed token for
// its user id ("Authorization: Bearer", HS256, valid for an hour), for a
// server run with WS_AUTH_SECRET=KEY.
//
// --tls-ca FILE: every connection speaks TLS (WebSocket and gRPC), trusting
// the CA in FILE, to a server whose certificate is for "localhost".
//
// --pid names the server process: its CPU time (from /proc/PID/stat) and
// resident memory (VmRSS) are read before and after the run.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <grpcpp/grpcpp.h>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protos/Notification.grpc.pb.h"
#include "protos/relay_api.grpc.pb.h"

#include "auth/jwt.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// ---------------------------------------------------------------- options

std::map<std::string, std::string> opts;

std::string stringOpt(const std::string& name) {
  auto it = opts.find(name);
  return it == opts.end() ? std::string() : it->second;
}

// "Authorization: Bearer <token>\r\n" for the user id at the end of path,
// with --token-secret; empty without.
std::string authorizationFor(const std::string& path) {
  static const std::string secret = stringOpt("token-secret");
  if (secret.empty()) return {};
  const std::string user = path.substr(path.rfind('/') + 1);
  const long long exp = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
  const std::string input = nr::jwt::encodeBase64Url(R"({"alg":"HS256","typ":"JWT"})") + "." +
                            nr::jwt::encodeBase64Url(R"({"sub":")" + user + R"(","exp":)" + std::to_string(exp) + "}");
  return "Authorization: Bearer " + input + "." + nr::jwt::encodeBase64Url(nr::jwt::hmacSha256(secret, input)) +
         "\r\n";
}

long long opt(const std::string& name, long long fallback) {
  auto it = opts.find(name);
  return it == opts.end() ? fallback : std::stoll(it->second);
}

// With --start-at MS: sleeps until then, and reports how late this tool got
// there (start_late_ms), for a tool that was still connecting its users
// measures the others' connections too. With --start-on-stdin 1: says
// READY on standard output once its users are connected, and starts when a
// line comes on standard input (a driver that starts several tools then
// lets them go together, however long their connecting takes).
void waitForStart() {
  if (opt("start-on-stdin", 0)) {
    std::printf("READY\n");
    std::fflush(stdout);
    for (int c = std::getchar(); c != '\n' && c != EOF; c = std::getchar()) {
    }
    return;
  }
  const long long startAt = opt("start-at", 0);
  if (!startAt) return;
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(startAt));
  const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - at);
  std::this_thread::sleep_until(at);
  std::printf("RESULT start_late_ms=%lld\n", static_cast<long long>(std::max<long long>(0, late.count())));
}

// The WebSocket port (--ws-port, for a node on another port than 8088).
unsigned short wsPort() { return static_cast<unsigned short>(opt("ws-port", 8088)); }

// With --tls-ca, the context every WebSocket client makes its session from.
asio::ssl::context* tlsContext() {
  static std::unique_ptr<asio::ssl::context> ctx = []() -> std::unique_ptr<asio::ssl::context> {
    if (stringOpt("tls-ca").empty()) return nullptr;
    auto c = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    c->load_verify_file(stringOpt("tls-ca"));
    c->set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return ctx.get();
}

// The gRPC channel's credentials and host name, with or without TLS.
std::shared_ptr<grpc::ChannelCredentials> grpcCredentials() {
  if (stringOpt("tls-ca").empty()) return grpc::InsecureChannelCredentials();
  std::ifstream f(stringOpt("tls-ca"));
  std::stringstream pem;
  pem << f.rdbuf();
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = pem.str();
  return grpc::SslCredentials(o);
}
std::string grpcHost() { return stringOpt("tls-ca").empty() ? "127.0.0.1:" : "localhost:"; }

// ---------------------------------------------------------------- /proc

// CPU time of a process in clock ticks, user and system together and user
// alone (the process's own code, less disturbed by the scheduler than the
// total), from one reading; -1 when it cannot be read.
struct CpuTicks {
  long long total = -1, user = -1;
};

CpuTicks cpuTicks(long pid) {
  if (pid <= 0) return {};
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream in(s.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return {utime + stime, utime};
}

long long rssKiB(long pid) {
  if (pid <= 0) return -1;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

double usPerOp(long long ticksBefore, long long ticksAfter, long long ops) {
  if (ticksBefore < 0 || ops <= 0) return -1;
  return static_cast<double>(ticksAfter - ticksBefore) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK)) /
         static_cast<double>(ops);
}

void raiseFileLimit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// ---------------------------------------------------------------- WebSocket client

class WsClient {
 public:
  explicit WsClient(asio::io_context& io) : sock_(io) {}

  asio::awaitable<bool> connect(const std::string& path, const std::string& source) {
    boost::system::error_code ec;
    sock_.open(tcp::v4(), ec);
    if (!source.empty()) sock_.bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
    co_await sock_.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), wsPort()),
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    sock_.set_option(tcp::no_delay(true), ec);
    if (asio::ssl::context* ctx = tlsContext()) {
      tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(sock_, *ctx);
      SSL_set_tlsext_host_name(tls_->native_handle(), "localhost");
      tls_->set_verify_callback(asio::ssl::host_name_verification("localhost"));
      co_await tls_->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
    }
    const std::string req = "GET " + path +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                            authorizationFor(path) + "\r\n";
    co_await writeAll(asio::buffer(req), ec);
    if (ec) co_return false;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!co_await more()) co_return false;
    }
    const bool ok = buf_.rfind("HTTP/1.1 101", 0) == 0;
    buf_.erase(0, end + 4);
    co_return ok;
  }

  // The payload of the next data message; empty optional at end of stream.
  asio::awaitable<std::optional<std::string>> readMessage() {
    std::string msg;
    for (;;) {
      while (buf_.size() < 2)
        if (!co_await more()) co_return std::nullopt;
      const uint8_t b0 = static_cast<uint8_t>(buf_[0]), b1 = static_cast<uint8_t>(buf_[1]);
      size_t len = b1 & 0x7F, at = 2;
      if (len == 126) {
        while (buf_.size() < 4)
          if (!co_await more()) co_return std::nullopt;
        len = static_cast<size_t>(static_cast<uint8_t>(buf_[2])) << 8 | static_cast<uint8_t>(buf_[3]);
        at = 4;
      } else if (len == 127) {
        while (buf_.size() < 10)
          if (!co_await more()) co_return std::nullopt;
        len = 0;
        for (int i = 0; i < 8; ++i) len = len << 8 | static_cast<uint8_t>(buf_[2 + i]);
        at = 10;
      }
      while (buf_.size() < at + len)
        if (!co_await more()) co_return std::nullopt;
      const uint8_t op = b0 & 0x0F;
      if (op < 8) msg.append(buf_, at, len);
      buf_.erase(0, at + len);
      if (op < 8 && (b0 & 0x80)) co_return msg;
    }
  }

  static std::string frame(std::string_view payload) {
    std::string f;
    f.push_back(static_cast<char>(0x81));
    if (payload.size() < 126) {
      f.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(payload.size() >> 8));
      f.push_back(static_cast<char>(payload.size() & 0xFF));
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i & 3]));
    return f;
  }

  asio::awaitable<bool> send(const std::string& framed) {
    boost::system::error_code ec;
    co_await writeAll(asio::buffer(framed), ec);
    co_return !ec;
  }

  void close() {
    boost::system::error_code ec;
    sock_.close(ec);
  }

  // Ends the connection with a reset instead of a FIN: no TIME_WAIT here.
  void reset() {
    boost::system::error_code ec;
    sock_.set_option(asio::socket_base::linger(true, 0), ec);
    sock_.close(ec);
  }

 private:
  asio::awaitable<bool> more() {
    char tmp[16384];
    boost::system::error_code ec;
    const size_t n =
        tls_ ? co_await tls_->async_read_some(asio::buffer(tmp), asio::redirect_error(asio::use_awaitable, ec))
             : co_await sock_.async_read_some(asio::buffer(tmp), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    buf_.append(tmp, n);
    co_return true;
  }

  asio::awaitable<void> writeAll(asio::const_buffer b, boost::system::error_code& ec) {
    if (tls_) co_await asio::async_write(*tls_, b, asio::redirect_error(asio::use_awaitable, ec));
    else co_await asio::async_write(sock_, b, asio::redirect_error(asio::use_awaitable, ec));
  }

  tcp::socket sock_;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls_;
  std::string buf_;
};

// A fixed pseudo-random spread of call numbers over users.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Source addresses: 127.0.0.1 first, then further loopback addresses, so that
// more clients can connect than one address has ephemeral ports.
std::string sourceFor(long i) { return "127.0.0." + std::to_string(1 + i % 8); }

// ---------------------------------------------------------------- echo

int runEcho() {
  const long clients = opt("clients", 100), messages = opt("messages", 2000), window = opt("window", 4);
  const long pid = opt("pid", 0);
  const std::string prefix = opts.count("user-prefix") ? stringOpt("user-prefix") : "e";
  raiseFileLimit();
  const std::string record =
      R"({"_id":"a91","details":"Ann & Bob liked <this>","mainuid":"u42","targetid":"p7","isreded":false,"createdAt":"2023-11-14T23:13:20+01:00","user":{"name":"Ann","avatar":"ann.png"}})";
  const std::string framed = WsClient::frame(record);
  asio::io_context io(1);
  std::vector<std::unique_ptr<WsClient>> ws;
  std::atomic<long> connected{0}, failed{0};
  for (long i = 0; i < clients; ++i) {
    ws.push_back(std::make_unique<WsClient>(io));
    asio::co_spawn(io, [&, c = ws.back().get(), i]() -> asio::awaitable<void> {
      if (co_await c->connect("/ws/" + prefix + std::to_string(i), "")) ++connected; else ++failed;
    }, asio::detached);
  }
  io.run();
  io.restart();
  if (failed) std::fprintf(stderr, "%ld clients failed to connect\n", failed.load());

  std::vector<std::vector<double>> rtts(static_cast<size_t>(clients));
  std::atomic<long> echoes{0};
  waitForStart();
  const CpuTicks ticks0 = cpuTicks(pid);
  const auto t0 = Clock::now();
  for (long i = 0; i < clients; ++i) {
    asio::co_spawn(io, [&, c = ws[static_cast<size_t>(i)].get(), i]() -> asio::awaitable<void> {
      std::deque<Clock::time_point> sent;
      long sentCount = 0, received = 0;
      auto& lat = rtts[static_cast<size_t>(i)];
      lat.reserve(static_cast<size_t>(messages));
      // Writer and reader interleave: keep `window` records in flight.
      while (received < messages) {
        while (sentCount < messages && static_cast<long>(sent.size()) < window) {
          sent.push_back(Clock::now());
          if (!co_await c->send(framed)) co_return;
          ++sentCount;
        }
        auto m = co_await c->readMessage();
        if (!m) co_return;
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent.front()).count());
        sent.pop_front();
        ++received;
        ++echoes;
      }
    }, asio::detached);
  }
  io.run();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const CpuTicks ticks1 = cpuTicks(pid);
  std::vector<double> all;
  for (auto& v : rtts) all.insert(all.end(), v.begin(), v.end());
  const double p50 = percentile(all, 0.50), p99 = percentile(all, 0.99);
  std::printf("RESULT mode=echo clients=%ld messages=%ld window=%ld echoes=%ld seconds=%.3f echoes_per_s=%.0f "
              "rtt_p50_us=%.0f rtt_p99_us=%.0f server_cpu_us_per_echo=%.2f\n",
              clients, messages, window, echoes.load(), secs, static_cast<double>(echoes) / secs, p50, p99,
              usPerOp(ticks0.total, ticks1.total, echoes));
  std::printf("RESULT server_user_us_per_echo=%.2f\n", usPerOp(ticks0.user, ticks1.user, echoes));
  return echoes == clients * messages ? 0 : 1;
}

// ---------------------------------------------------------------- deliver

int runDeliver() {
  const long users = opt("users", 100), calls = opt("calls", 100000), inflight = opt("inflight", 64);
  const long channels = opt("channels", 4), pid = opt("pid", 0), timeoutS = opt("timeout", 120);
  // --absent 1: address users that are not connected, to measure the call
  // path alone.
  const bool absent = opt("absent", 0) != 0;
  const bool random = opt("random", 0) != 0;
  // --per-user K: K connections for each user (a server run with
  // WS_USER_CONNECTIONS >= K); every call is then K deliveries.
  const long perUser = std::max<long>(1, opt("per-user", 1));
  const std::string prefix = opts.count("user-prefix") ? stringOpt("user-prefix") : "u";
  raiseFileLimit();
  asio::io_context io(1);
  std::vector<std::unique_ptr<WsClient>> ws;
  std::atomic<long> connected{0};
  std::vector<std::atomic<int64_t>> started(static_cast<size_t>(calls));
  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(calls));
  std::atomic<long> received{0}, foreign{0};
  for (long i = 0; i < users * perUser; ++i) {
    ws.push_back(std::make_unique<WsClient>(io));
    asio::co_spawn(io, [&, c = ws.back().get(), i]() -> asio::awaitable<void> {
      if (!co_await c->connect("/ws/" + prefix + std::to_string(i % users), sourceFor(i))) co_return;
      ++connected;
      for (;;) {
        auto m = co_await c->readMessage();
        if (!m) co_return;
        const auto now = Clock::now().time_since_epoch().count();
        // {"_id":"n123",...
        long n = -1;
        if (m->rfind("{\"_id\":\"n", 0) == 0) n = std::strtol(m->c_str() + 9, nullptr, 10);
        if (n < 0 || n >= calls) {
          ++foreign;
          continue;
        }
        latencies.push_back(static_cast<double>(now - started[static_cast<size_t>(n)].load()) / 1000.0);
        ++received;
      }
    }, asio::detached);
  }
  std::thread ioThread([&] { io.run(); });
  const auto connectDeadline = Clock::now() + std::chrono::seconds(60);
  while (connected < users * perUser && Clock::now() < connectDeadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // registrations settle

  const long apiPort = opt("api-port", 0), batch = std::max<long>(1, opt("batch", 1));
  const uint32_t waitMs = static_cast<uint32_t>(opt("wait-ms", 0));
  const long unit = apiPort ? batch : 1;  // deliveries per call
  std::vector<std::unique_ptr<NotificationGrpcService::Stub>> stubs;
  std::vector<std::unique_ptr<notifyrelay::v1::Relay::Stub>> relayStubs;
  for (long k = 0; k < channels; ++k) {
    grpc::ChannelArguments args;
    args.SetInt("grpc.channel_id", static_cast<int>(k));  // separate connections
    args.SetMaxReceiveMessageSize(64 << 20);
    auto channel = grpc::CreateCustomChannel(
        grpcHost() + std::to_string(apiPort ? apiPort : opt("grpc-port", 8090)), grpcCredentials(), args);
    if (apiPort) relayStubs.push_back(notifyrelay::v1::Relay::NewStub(channel));
    else stubs.push_back(NotificationGrpcService::NewStub(channel));
  }
  auto fill = [&](NotificationGrpcRequest& req, long i) {
    req.set__id("n" + std::to_string(i));
    req.set_mainuid((absent ? "absent" : prefix) + std::to_string(random ? mix(static_cast<uint64_t>(i)) % users : i % users));
    req.set_deatils("load test notification");
    req.set_targetid("t");
    req.mutable_createdat()->set_seconds(1700000000);
    req.mutable_user()->set_name("Ann");
    req.mutable_user()->set_avatar("ann.png");
  };
  struct Call {
    grpc::ClientContext ctx;
    NotificationGrpcRequest req;
    google::protobuf::Empty reply;
    notifyrelay::v1::PublishRequest publish;
    notifyrelay::v1::PublishReply published;
    notifyrelay::v1::PublishBatchRequest batch;
    notifyrelay::v1::PublishBatchReply batched;
    Clock::time_point start;
  };
  const long rpcs = (calls + unit - 1) / unit;
  std::vector<double> callLatencies;
  std::mutex callMu;
  std::atomic<long> next{0}, done{0}, errors{0}, answeredDelivered{0};
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> launch = [&] {
    const long k = next.fetch_add(1);
    if (k >= rpcs) return;
    auto* c = new Call;
    c->start = Clock::now();
    auto finished = [&, c](grpc::Status s) {
      if (!s.ok()) ++errors;
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - c->start).count();
      {
        std::lock_guard lk(callMu);
        callLatencies.push_back(us);
      }
      if (apiPort && batch == 1) answeredDelivered += c->published.delivered();
      for (const auto& r : c->batched.results()) answeredDelivered += r.delivered();
      delete c;
      if (++done == rpcs) {
        std::lock_guard lk(mu);
        cv.notify_all();
      }
      launch();
    };
    const long first = k * unit, last = std::min(calls, first + unit);
    for (long i = first; i < last; ++i) started[static_cast<size_t>(i)].store(Clock::now().time_since_epoch().count());
    if (!apiPort) {
      fill(c->req, first);
      stubs[static_cast<size_t>(k % channels)]->async()->SendGrpcNotification(&c->ctx, &c->req, &c->reply, finished);
    } else if (batch == 1) {
      fill(*c->publish.mutable_notification(), first);
      c->publish.set_wait_ms(waitMs);
      relayStubs[static_cast<size_t>(k % channels)]->async()->Publish(&c->ctx, &c->publish, &c->published, finished);
    } else {
      for (long i = first; i < last; ++i) {
        auto* item = c->batch.add_items();
        fill(*item->mutable_notification(), i);
        item->set_wait_ms(waitMs);
      }
      relayStubs[static_cast<size_t>(k % channels)]->async()->PublishBatch(&c->ctx, &c->batch, &c->batched, finished);
    }
  };
  // With several nodes: --pid the node that takes the calls, --ws-pid the
  // one that holds the users, --redis-pid the broker.
  const long wsPid = opt("ws-pid", 0), redisPid = opt("redis-pid", 0);
  waitForStart();
  const long long rss0 = rssKiB(pid);
  const CpuTicks ticks0 = cpuTicks(pid);
  const long long wsTicks0 = wsPid ? cpuTicks(wsPid).total : 0, redisTicks0 = redisPid ? cpuTicks(redisPid).total : 0;
  const auto t0 = Clock::now();
  for (long i = 0; i < inflight; ++i) launch();
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(timeoutS), [&] { return done == rpcs; });
  }
  const double callSecs = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto recvDeadline = Clock::now() + std::chrono::seconds(10);
  while (!absent && received < (calls - errors * unit) * perUser && Clock::now() < recvDeadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const CpuTicks ticks1 = cpuTicks(pid);
  const long long rss1 = rssKiB(pid);
  const long long wsTicks1 = wsPid ? cpuTicks(wsPid).total : 0, redisTicks1 = redisPid ? cpuTicks(redisPid).total : 0;
  io.stop();
  ioThread.join();
  std::vector<double> lat = latencies;
  const double p50 = percentile(lat, 0.5), p99 = percentile(lat, 0.99), mx = lat.empty() ? -1 : lat.back();
  std::printf("RESULT mode=deliver users=%ld connected=%ld calls=%ld inflight=%ld channels=%ld ok=%ld errors=%ld "
              "delivered=%ld foreign=%ld seconds=%.3f calls_per_s=%.0f delivered_per_s=%.0f latency_p50_us=%.0f "
              "latency_p99_us=%.0f latency_max_us=%.0f server_cpu_us_per_%s=%.2f server_rss_kib_before=%lld "
              "server_rss_kib_after=%lld\n",
              users, connected.load(), calls, inflight, channels, done - errors, errors.load(), received.load(),
              foreign.load(), secs, static_cast<double>(done) / callSecs, static_cast<double>(received) / secs, p50,
              p99, mx, absent ? "call" : "delivery", usPerOp(ticks0.total, ticks1.total, absent ? done.load() : received.load()), rss0,
              rss1);
  std::printf("RESULT server_user_us_per_%s=%.2f\n", absent ? "call" : "delivery",
              usPerOp(ticks0.user, ticks1.user, absent ? done.load() : received.load()));
  if (perUser > 1)
    std::printf("RESULT per_user=%ld server_cpu_us_per_call=%.2f\n", perUser, usPerOp(ticks0.total, ticks1.total, done.load()));
  {
    std::lock_guard lk(callMu);
    std::printf("RESULT call_p50_us=%.0f call_p99_us=%.0f\n", percentile(callLatencies, 0.5),
                percentile(callLatencies, 0.99));
  }
  if (apiPort) std::printf("RESULT answered_delivered=%ld\n", answeredDelivered.load());
  if (wsPid) std::printf("RESULT ws_node_cpu_us_per_delivery=%.2f\n", usPerOp(wsTicks0, wsTicks1, received.load()));
  if (redisPid) std::printf("RESULT redis_cpu_us_per_delivery=%.2f\n", usPerOp(redisTicks0, redisTicks1, received.load()));
  std::fflush(stdout);
  std::_Exit((absent || received == calls) && errors == 0 ? 0 : 1);
}

// ---------------------------------------------------------------- idle

int runIdle() {
  const long clients = opt("clients", 1000), procs = std::max(1LL, opt("procs", 1)), pid = opt("pid", 0);
  const long hold = opt("hold", 0);
  // --first F: the users are idleF, idle(F+1), ... (several runs on several
  // nodes hold different users).
  const long first = opt("first", 0);
  const long long rss0 = rssKiB(pid);
  int ready[2], release[2];
  if (pipe(ready) != 0 || pipe(release) != 0) return 2;
  std::vector<pid_t> children;
  for (long p = 0; p < procs; ++p) {
    const long from = clients * p / procs, to = clients * (p + 1) / procs;
    const pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      close(release[1]);
      raiseFileLimit();
      asio::io_context io(1);
      std::vector<std::unique_ptr<WsClient>> ws;
      long ok = 0;
      for (long i = from; i < to; ++i) {
        ws.push_back(std::make_unique<WsClient>(io));
        asio::co_spawn(io, [&, c = ws.back().get(), i]() -> asio::awaitable<void> {
          if (co_await c->connect("/ws/idle" + std::to_string(first + i), sourceFor(i))) ++ok;
        }, asio::detached);
        if ((i - from) % 500 == 499) io.run(), io.restart();  // a few hundred handshakes at a time
      }
      io.run();
      const std::string msg = std::to_string(ok) + "\n";
      (void)!write(ready[1], msg.data(), msg.size());
      char c;
      (void)!read(release[0], &c, 1);  // until the parent lets go
      _exit(0);
    }
    children.push_back(child);
  }
  close(ready[1]);
  close(release[0]);
  long ok = 0;
  FILE* in = fdopen(ready[0], "r");
  for (long p = 0; p < procs; ++p) {
    long n = 0;
    if (std::fscanf(in, "%ld", &n) == 1) ok += n;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long long rss1 = rssKiB(pid);
  std::printf("RESULT mode=idle clients=%ld connected=%ld procs=%ld rss_before_kib=%lld rss_after_kib=%lld "
              "kib_per_connection=%.2f\n",
              clients, ok, procs, rss0, rss1, ok ? static_cast<double>(rss1 - rss0) / static_cast<double>(ok) : -1.0);
  std::fflush(stdout);
  if (hold > 0) std::this_thread::sleep_for(std::chrono::seconds(hold));
  close(release[1]);
  for (pid_t c : children) waitpid(c, nullptr, 0);
  return ok == clients ? 0 : 1;
}

// ---------------------------------------------------------------- churn

// Connections that come and go: each cycle connects, upgrades and ends the
// connection, every other one with a close handshake, the rest with a reset.
// The server's resident memory is reported as it goes and at the end.
int runChurn() {
  const long cycles = opt("cycles", 100000), concurrency = opt("concurrency", 64), pid = opt("pid", 0);
  const long report = opt("report", 100000);
  raiseFileLimit();
  const std::string closeFrame = std::string("\x88\x82\x11\x22\x33\x44", 6) + "\x12\xca";  // 1000, masked
  asio::io_context io(1);
  std::atomic<long> next{0}, done{0}, failed{0};
  const long long rss0 = rssKiB(pid);
  const CpuTicks ticks0 = cpuTicks(pid);
  const auto t0 = Clock::now();
  std::printf("PROGRESS cycles=0 server_rss_kib=%lld\n", rss0);
  for (long k = 0; k < concurrency; ++k) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (;;) {
        const long i = next.fetch_add(1);
        if (i >= cycles) co_return;
        WsClient c(io);
        if (!co_await c.connect("/ws/churn" + std::to_string(i % 1000), sourceFor(i))) {
          ++failed;
          c.reset();
          continue;
        }
        if (i % 2 == 0) {
          co_await c.send(closeFrame);
          // The server answers with its close frame and ends the stream;
          // no data message comes.
          (void)co_await c.readMessage();
          c.close();
        } else {
          c.reset();
        }
        const long d = ++done;
        if (d % report == 0) {
          std::printf("PROGRESS cycles=%ld seconds=%.1f server_rss_kib=%lld\n", d,
                      std::chrono::duration<double>(Clock::now() - t0).count(), rssKiB(pid));
          std::fflush(stdout);
        }
      }
    }, asio::detached);
  }
  io.run();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const CpuTicks ticks1 = cpuTicks(pid);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the server finishes its closes
  const long long rss1 = rssKiB(pid);
  std::printf("RESULT mode=churn cycles=%ld done=%ld failed=%ld concurrency=%ld seconds=%.1f cycles_per_s=%.0f "
              "server_cpu_us_per_cycle=%.2f server_rss_kib_before=%lld server_rss_kib_after=%lld\n",
              cycles, done.load(), failed.load(), concurrency, secs, static_cast<double>(done) / secs,
              usPerOp(ticks0.total, ticks1.total, done), rss0, rss1);
  std::printf("RESULT server_user_us_per_cycle=%.2f\n", usPerOp(ticks0.user, ticks1.user, done));
  return failed == 0 ? 0 : 1;
}

}  // namespace

// ---------------------------------------------------------------- presence

int runPresence() {
  const long ids = opt("ids", 1000), calls = opt("calls", 2000), inflight = opt("inflight", 1);
  const long pid = opt("pid", 0);
  const std::string prefix = opts.count("user-prefix") ? stringOpt("user-prefix") : "u";
  auto stub = notifyrelay::v1::Relay::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(opt("api-port", 0)), grpc::InsecureChannelCredentials()));
  notifyrelay::v1::PresenceRequest request;
  for (long i = 0; i < ids; ++i) request.add_user_ids(prefix + std::to_string(i));
  std::vector<double> lat;
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<long> next{0}, done{0}, errors{0}, online{0};
  struct Call {
    grpc::ClientContext ctx;
    notifyrelay::v1::PresenceReply reply;
    Clock::time_point start;
  };
  std::function<void()> launch = [&] {
    if (next.fetch_add(1) >= calls) return;
    auto* c = new Call;
    c->start = Clock::now();
    stub->async()->Presence(&c->ctx, &request, &c->reply, [&, c](grpc::Status s) {
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - c->start).count();
      if (!s.ok()) ++errors;
      long seen = 0;
      for (const auto& u : c->reply.users()) seen += (u.local_connections() + u.nodes()) > 0;
      online = seen;
      {
        std::lock_guard lk(mu);
        lat.push_back(us);
      }
      delete c;
      if (++done == calls) {
        std::lock_guard lk(mu);
        cv.notify_all();
      }
      launch();
    });
  };
  const CpuTicks ticks0 = cpuTicks(pid);
  const auto t0 = Clock::now();
  for (long i = 0; i < inflight; ++i) launch();
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(120), [&] { return done == calls; });
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const CpuTicks ticks1 = cpuTicks(pid);
  std::lock_guard lk(mu);
  std::printf("RESULT mode=presence ids=%ld calls=%ld inflight=%ld errors=%ld online=%ld seconds=%.3f "
              "calls_per_s=%.0f call_p50_us=%.0f call_p99_us=%.0f server_cpu_us_per_call=%.2f\n",
              ids, calls, inflight, errors.load(), online.load(), secs, static_cast<double>(done) / secs,
              percentile(lat, 0.5), percentile(lat, 0.99), usPerOp(ticks0.total, ticks1.total, done.load()));
  std::fflush(stdout);
  std::_Exit(errors == 0 && done == calls ? 0 : 1);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: loadgen deliver|echo|idle|churn|presence [--name value]...\n");
    return 2;
  }
  const std::string mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) opts[std::string(argv[i]).substr(2)] = argv[i + 1];
  if (mode == "echo") return runEcho();
  if (mode == "deliver") return runDeliver();
  if (mode == "idle") return runIdle();
  if (mode == "churn") return runChurn();
  if (mode == "presence") return runPresence();
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}

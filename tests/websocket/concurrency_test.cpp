// The server run in-process: many connections coming and going while
// deliveries run from threads outside the I/O pool, and stopping a server
// with live connections of every kind. Built with ThreadSanitizer in CI.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "server/relay_server.h"
#include "tests/websocket/ws_test_client.h"

namespace nr {
namespace {

using namespace std::chrono_literals;

// Settings for a server on any free ports.
RelaySettings anyPorts(unsigned threads) {
  RelaySettings s;
  s.http.port = 0;
  s.grpcPort = 0;
  s.ioThreads = threads;
  return s;
}

// Reads wait 5 seconds at the most.
class Client : public WsTestClient {
 public:
  Client(unsigned short port, const std::string& user) : WsTestClient(port, user, 0, 5) {}
  std::optional<std::string> read() { return readText(); }
};

TEST(Concurrency, DeliveriesConnectsAndDisconnectsTogether) {
  RelaySettings settings = anyPorts(4);
  settings.http.ws.writeTimeout = 2s;
  RelayServer server(std::move(settings));
  ASSERT_FALSE(server.start());
  const unsigned short port = server.httpPort();

  constexpr int kUsers = 8, kClientThreads = 6, kRounds = 25, kDeliverers = 3, kDeliveries = 1500;
  std::atomic<int> echoes{0}, clientFailures{0}, done{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClientThreads; ++t) {
    clients.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        Client c(port, "u" + std::to_string((t + r) % kUsers));
        if (!c.ok()) {
          ++clientFailures;
          continue;
        }
        for (int m = 0; m < 3; ++m) c.sendText(R"({"_id":"echo-)" + std::to_string(m) + R"("})");
        // Deliveries may come between the echoes.
        int seen = 0;
        while (seen < 3) {
          auto msg = c.read();
          if (!msg) break;
          if (msg->rfind(R"({"_id":"echo-)", 0) == 0) ++seen;
        }
        if (seen == 3) echoes += 3;
        else ++clientFailures;
        if (r % 2) c.sendClose();  // the others just vanish
      }
    });
  }
  std::vector<std::thread> deliverers;
  for (int d = 0; d < kDeliverers; ++d) {
    deliverers.emplace_back([&, d] {
      std::mt19937 rng(static_cast<unsigned>(d));
      std::atomic<int> inFlight{0};
      for (int i = 0; i < kDeliveries; ++i) {
        while (inFlight.load() > 32) std::this_thread::sleep_for(100us);
        ++inFlight;
        Notification n;
        n.ID = "d" + std::to_string(i);
        n.MainUID = "u" + std::to_string(rng() % kUsers);
        server.deliver(n, [&] {
          --inFlight;
          ++done;
        });
      }
      while (inFlight.load() > 0) std::this_thread::sleep_for(1ms);
    });
  }
  for (auto& t : clients) t.join();
  for (auto& t : deliverers) t.join();
  EXPECT_EQ(done.load(), kDeliverers * kDeliveries);
  EXPECT_EQ(clientFailures.load(), 0);
  EXPECT_EQ(echoes.load(), kClientThreads * kRounds * 3);

  // Every connection ends and unregisters. A connection has ended once it
  // is counted closed, which comes after its removal and after the
  // outcomes of the records still queued for it.
  const Counters& counters = server.counters();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((server.registeredUsers() != 0 || counters.open(Count::WsOpened, Count::WsClosed) != 0) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server.registeredUsers(), 0u);
  EXPECT_EQ(counters.total(Count::WsOpened), static_cast<uint64_t>(kClientThreads * kRounds));
  EXPECT_EQ(counters.open(Count::WsOpened, Count::WsClosed), 0u);
  EXPECT_EQ(counters.total(Count::Delivered) + counters.total(Count::NotConnected) + counters.total(Count::WriteFailed),
            static_cast<uint64_t>(kDeliverers * kDeliveries));
  EXPECT_EQ(counters.total(Count::Echoes), static_cast<uint64_t>(kClientThreads * kRounds * 3));
  server.stop();
}

// A raw TCP connection, to hold an HTTP or gRPC connection open.
int connectTo(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Whether the peer ends the connection (reads until end of stream).
bool endsConnection(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

// stop() closes both listeners, ends every kind of live connection, and
// returns once they have ended; the server can then be destroyed and a new
// one started on the same ports.
TEST(Concurrency, StopEndsEveryConnectionAndReturns) {
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    testing::internal::CaptureStderr();
    auto server = std::make_unique<RelayServer>(anyPorts(threads));
    ASSERT_FALSE(server->start());
    const unsigned short http = server->httpPort(), grpc = server->grpcPort();
    std::vector<std::unique_ptr<Client>> ws;
    for (int i = 0; i < 5; ++i) {
      ws.push_back(std::make_unique<Client>(http, "s" + std::to_string(i)));
      ASSERT_TRUE(ws.back()->ok());
    }
    const int idleHttp = connectTo(http);  // no request yet
    const int halfHttp = connectTo(http);  // half a request head
    ::send(halfHttp, "GET /ws/x HTTP/1.1\r\n", 20, MSG_NOSIGNAL);
    const int grpcConn = connectTo(grpc);  // the server's SETTINGS come, the client says nothing
    ASSERT_GE(idleHttp, 0);
    ASSERT_GE(grpcConn, 0);
    char settingsFrame[9];
    ASSERT_EQ(::recv(grpcConn, settingsFrame, sizeof settingsFrame, MSG_WAITALL), 9);  // it is being served
    while (server->registeredUsers() != 5) std::this_thread::sleep_for(5ms);

    server->stop();
    const Counters& counters = server->counters();
    EXPECT_EQ(counters.open(Count::WsOpened, Count::WsClosed), 0u);
    EXPECT_EQ(counters.open(Count::HttpOpened, Count::HttpClosed), 0u);
    EXPECT_EQ(counters.open(Count::GrpcOpened, Count::GrpcClosed), 0u);
    EXPECT_EQ(counters.total(Count::GrpcOpened), 1u);
    for (auto& c : ws) EXPECT_FALSE(c->read().has_value());
    EXPECT_TRUE(endsConnection(idleHttp));
    EXPECT_TRUE(endsConnection(halfHttp));
    EXPECT_TRUE(endsConnection(grpcConn));
    EXPECT_LT(connectTo(http), 0);  // the listeners are closed
    EXPECT_LT(connectTo(grpc), 0);
    server->stop();  // a second stop does nothing
    server.reset();
    for (int fd : {idleHttp, halfHttp, grpcConn}) ::close(fd);

    // Each connection ended as a disconnect: the log line and nothing else.
    flushConsole();
    const std::string log = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = 0; (at = log.find('\n', at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 5u) << log;
    EXPECT_NE(log.find("Eroror reading notification data form ws : websocket: close 1006 (abnormal closure): "
                       "unexpected EOF \n"),
              std::string::npos)
        << log;

    // The ports are free again.
    RelaySettings again = anyPorts(threads);
    again.http.port = http;
    again.grpcPort = grpc;
    RelayServer second(std::move(again));
    EXPECT_FALSE(second.start());
  }
}

}  // namespace
}  // namespace nr

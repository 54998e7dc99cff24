// Many connections coming and going while deliveries run from threads outside
// the I/O pool, as gRPC threads do. Built with ThreadSanitizer in CI.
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

#include "core/registry.h"
#include "realtime/server.h"

namespace nr {
namespace {

using namespace std::chrono_literals;

// A port that nothing uses on any address, as the server binds all of them.
unsigned short freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address has port 0, so bind picks a free port and getsockname reads it back. The
  // socket is closed before the return so that the server can bind the same number.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A blocking WebSocket client, enough for this test.
class Client {
 public:
  // Connects and does the upgrade handshake. ok_ drops to false at the first failed step and the
  // later ones are then skipped; nothing is thrown, so callers must ask ok().
  Client(unsigned short port, const std::string& user) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Five seconds without data make recv fail, so a stalled server shows up as a failed read and
    // not as a hanging test.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const std::string req = "GET /ws/" + user +
                            " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: a2V5\r\n\r\n";
    ok_ = ok_ && ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
    while (ok_ && buf_.find("\r\n\r\n") == std::string::npos) ok_ = more();
    if (ok_) {
      ok_ = buf_.rfind("HTTP/1.1 101", 0) == 0;
      // Frames may have arrived together with the response, so only the header block and its
      // 4-byte end are removed.
      buf_.erase(0, buf_.find("\r\n\r\n") + 4);
    }
  }
  ~Client() { ::close(fd_); }
  bool ok() const { return ok_; }

  void sendText(const std::string& payload) {
    std::string f;
    f.push_back(static_cast<char>(0x81));
    // The mask bit and a 7-bit length share this byte, so the payload may be at most 125 bytes.
    // The 16 bytes of {"_id":"echo-0"} give 0x90.
    f.push_back(static_cast<char>(0x80 | payload.size()));
    f.append("\0\0\0\0", 4);  // a zero mask leaves the payload as it is
    f += payload;
    ::send(fd_, f.data(), f.size(), MSG_NOSIGNAL);
  }
  void sendClose() {
    // A final close frame, masked with zeros, with a 2-byte payload: 0x03e8 is code 1000 in
    // network byte order.
    const char f[] = {static_cast<char>(0x88), static_cast<char>(0x82), 0, 0, 0, 0, 0x03, static_cast<char>(0xe8)};
    ::send(fd_, f, sizeof f, MSG_NOSIGNAL);
  }
  // The next text message, or nothing at end of stream.
  std::optional<std::string> read() {
    for (;;) {
      while (buf_.size() < 2)
        if (!more()) return std::nullopt;
      // Server frames carry no mask, so the payload follows the length directly. A value of 126
      // means that the next two bytes hold the length: 0x01 0x00 is 256, with the payload at
      // offset 4.
      size_t len = static_cast<uint8_t>(buf_[1]) & 0x7F, at = 2;
      if (len == 126) {
        while (buf_.size() < 4)
          if (!more()) return std::nullopt;
        len = static_cast<size_t>(static_cast<uint8_t>(buf_[2])) << 8 | static_cast<uint8_t>(buf_[3]);
        at = 4;
      }
      while (buf_.size() < at + len)
        if (!more()) return std::nullopt;
      const int op = buf_[0] & 0x0F;
      std::string payload = buf_.substr(at, len);
      // Removes just this frame, since the buffer may already hold the start of the next. Frames
      // that are neither text nor close, such as pings, are skipped unanswered.
      buf_.erase(0, at + len);
      if (op == 1) return payload;
      if (op == 8) return std::nullopt;
    }
  }

 private:
  // End of stream, an error and the receive timeout all come back as false.
  bool more() {
    char tmp[4096];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  bool ok_ = false;
  std::string buf_;
};

TEST(Concurrency, DeliveriesConnectsAndDisconnectsTogether) {
  // Statics are destroyed in reverse order, so the pool goes before the mutex and the registry.
  static Registry ws;
  static AsyncMutex wsMu;
  static IoPool pool(4);
  static WebSocketServerSettings settings;
  settings.port = freePort();
  settings.ws.writeTimeout = 2s;
  StartWebSocketServer(ws, wsMu, pool, settings);
  pool.start([](asio::io_context& io) { io.run(); });
  asio::io_context& io = pool.current();

  // 6 threads of 25 rounds make 150 connections and 450 echoes; 3 deliverers make 4500 deliveries.
  // With 8 users, connections of different threads can share a user: thread 0 in round 1 and
  // thread 1 in round 0 both use u1.
  constexpr int kUsers = 8, kClientThreads = 6, kRounds = 25, kDeliverers = 3, kDeliveries = 1500;
  std::atomic<int> echoes{0}, clientFailures{0}, done{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClientThreads; ++t) {
    clients.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        Client c(settings.port, "u" + std::to_string((t + r) % kUsers));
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
        // A round counts its echoes only when all three came back, so a partial round shows up as
        // a failure.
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
      // The callbacks refer to this counter on the thread's stack, so the thread waits for zero
      // before it ends. The check comes before the increment, which allows at most 33 deliveries
      // at once.
      std::atomic<int> inFlight{0};
      for (int i = 0; i < kDeliveries; ++i) {
        while (inFlight.load() > 32) std::this_thread::sleep_for(100us);
        ++inFlight;
        // Called from outside the pool. The completion callback has to run once per delivery,
        // whether or not the user is connected, for the total to reach 4500.
        deliver(ws, wsMu, io, "u" + std::to_string(rng() % kUsers),
                [i] {
                  Notification n;
                  n.ID = "d" + std::to_string(i);
                  return n;
                },
                [&] {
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

  // Every connection ends and unregisters.
  auto registrySize = [&] {
    // The mutex is awaited in a coroutine, so the count runs on the pool and the promise hands it
    // to this thread. The references stay valid because get() blocks until the value is set.
    std::promise<size_t> size;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await wsMu.lock();
      const size_t n = ws.size();
      wsMu.unlock();
      size.set_value(n);
    }, asio::detached);
    return size.get_future().get();
  };
  // Connections end asynchronously after their clients are gone, so the size is polled for up to
  // 10 seconds.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (registrySize() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(registrySize(), 0u);
  EXPECT_FALSE(wsMu.locked());
  // Stopping comes last, since registrySize() needs a running loop.
  pool.stop();
}

}  // namespace
}  // namespace nr

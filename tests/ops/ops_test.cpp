// The operations port: its routes, and the liveness verdict of the session
// when every event loop answers and when one does not.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <thread>

#include "ops/ops_http.h"
#include "ops/ops_session.h"

namespace nr::ops {
namespace {

// The query is split off before the path is compared, and the path must match whole, so a trailing
// slash or an extra letter gives NotFound. The verbose flag needs a parameter of exactly that
// name, with or without a value.
TEST(OpsHttp, Routes) {
  struct Case {
    const char* target;
    Route route;
    bool verbose;
  } cases[] = {
      {"/metrics", Route::Metrics, false},
      {"/metrics?x=1", Route::Metrics, false},
      {"/livez", Route::Livez, false},
      {"/readyz", Route::Readyz, false},
      {"/readyz?verbose", Route::Readyz, true},
      {"/readyz?a=1&verbose=1", Route::Readyz, true},
      {"/readyz?verbosely", Route::Readyz, false},
      {"/readyz#verbose", Route::Readyz, false},
      {"/readyz/", Route::NotFound, false},
      {"/metricsx", Route::NotFound, false},
      {"metrics", Route::NotFound, false},
      {"http://h/metrics", Route::NotFound, false},
      {"", Route::NotFound, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Target t = routeFor(c.target);
    EXPECT_EQ(t.route, c.route);
    EXPECT_EQ(t.verbose, c.verbose);
  }
}

// The operations port's answers, byte for byte: no Date header, never
// cached, Allow with a 405, the body left out for HEAD.
TEST(OpsHttp, AnswerBytes) {
  // With head set, Content-Length still gives the size of the body left out, 9 for "not ready".
  // With close set, a Connection header is added.
  struct Case {
    ops::Answer answer;
    bool head, close;
    std::string_view bytes;
  } cases[] = {
      {{.status = 200, .body = "ok"}, false, false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n"
       "Cache-Control: no-store\r\n\r\nok"},
      {{.status = 405, .body = "method not allowed", .allow = "GET, HEAD"}, false, true,
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 18\r\n"
       "Cache-Control: no-store\r\nAllow: GET, HEAD\r\nConnection: close\r\n\r\nmethod not allowed"},
      {{.status = 503, .contentType = "text/plain; version=0.0.4", .body = "not ready"}, true, false,
       "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: 9\r\n"
       "Cache-Control: no-store\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ops::answerBytes(c.answer, c.head, c.close), c.bytes);
}

// The third flag counts against readiness: it is shown inverted, as "not-draining", so three true
// flags still fail. Without the verbose argument the body is only "ok" or "not ready".
TEST(OpsHttp, Readiness) {
  EXPECT_EQ(readyzAnswer({true, true, false}, false), std::make_pair(200, std::string("ok")));
  EXPECT_EQ(readyzAnswer({true, false, false}, false), std::make_pair(503, std::string("not ready")));
  EXPECT_EQ(readyzAnswer({true, true, true}, true).second,
            "[+]grpc-listener ok\n[+]http-listener ok\n[-]not-draining failed\nreadyz check failed\n");
}

// A source whose event loops answer a probe, or never do (a stuck loop).
struct Loops : Source {
  std::string metricsText() override { return "m 1\n"; }
  Readiness readiness() const override { return {true, true, false}; }
  // Calls back before returning, or drops the callback for good. In the second case the session
  // has to reach its verdict without an answer.
  void probeLoops(std::function<void()> allAnswered) override {
    if (answering) allAnswered();
  }
  // A plain bool is enough, because the test changes it only between requests, when statusOf has
  // already joined its server thread.
  bool answering = true;
};

// One request to a served connection; the answer's status line.
std::string statusOf(Loops& loops, const std::string& request) {
  asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor listens from here on, so the client
  // can connect even before the server thread runs.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  Context ctx{loops};
  LiveList live;
  // Serves a single connection and refers to the locals of this function, which stay alive because
  // the thread running it is joined before the return.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto socket = co_await acceptor.async_accept(io.get_executor(), asio::use_awaitable);
        co_await serve(OpsSocket(std::move(socket)), ctx, live);
      },
      asio::detached);
  std::thread server([&] { io.run(); });
  asio::io_context clientIo;
  asio::ip::tcp::socket client(clientIo);
  client.connect(acceptor.local_endpoint());
  asio::write(client, asio::buffer(request));
  std::string got;
  boost::system::error_code ec;
  asio::read(client, asio::dynamic_buffer(got), ec);  // to the end: the request asks to close
  // run() returns once the coroutine has ended and no work is left, so this also waits for serve()
  // to finish.
  server.join();
  return got.substr(0, got.find("\r\n"));
}

TEST(OpsSession, LivenessFollowsTheEventLoops) {
  Loops loops;
  const std::string livez = "GET /livez HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(statusOf(loops, livez), "HTTP/1.1 200 OK");
  loops.answering = false;
  // The lower bound shows that the 503 comes after a wait of at least one second for the loops,
  // and not at once.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(statusOf(loops, livez), "HTTP/1.1 503 Service Unavailable");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // The loops are still silent here, yet /metrics succeeds, as it does not hang on the probe. An
  // HTTP/1.0 request without keep-alive closes the connection, which the read to the end in
  // statusOf relies on.
  EXPECT_EQ(statusOf(loops, "GET /metrics HTTP/1.0\r\n\r\n"), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace nr::ops

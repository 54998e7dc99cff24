// The TLS session without sockets: a client made of OpenSSL with memory BIOs
// talks to it, and a "socket" that takes a given number of bytes per send
// shows what sendNow() promises: every plaintext byte it reports as sent has
// really gone out, and the rest comes out later exactly once, in order.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tls/tls_context.h"
#include "tls/tls_session.h"
#include "tests/tls/tls_peers.h"

namespace {

using nr::tls::Session;
using namespace nr::tls::testing;

class TlsSession : public ::testing::Test {
 protected:
  void SetUp() override {
    nr::Error err;
    contexts = nr::tls::Contexts::load({pair.cert, pair.key, ""}, err);
    ASSERT_TRUE(contexts) << err.text();
  }
  Pair pair;
  std::unique_ptr<nr::tls::Contexts> contexts;
};

TEST_F(TlsSession, HandshakeAlpnAndBothDirections) {
  struct Case {
    nr::tls::Role role;
    const char* offer;
    bool ok;
    const char* chosen;
  } cases[] = {
      {nr::tls::Role::Http, nullptr, true, ""},        {nr::tls::Role::Http, "http/1.1", true, "http/1.1"},
      {nr::tls::Role::Http, "h2", false, ""},          {nr::tls::Role::Grpc, "h2", true, "h2"},
      {nr::tls::Role::Grpc, "http/1.1", false, ""},    {nr::tls::Role::Grpc, nullptr, false, ""},
      {nr::tls::Role::Metrics, "h2", true, ""},        {nr::tls::Role::Api, "h2", true, "h2"},
      {nr::tls::Role::Api, "http/1.1", true, "http/1.1"}, {nr::tls::Role::Api, "spdy/3", true, ""},
      {nr::tls::Role::Api, nullptr, true, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.offer ? k.offer : "(none)") + " on role " + std::to_string(static_cast<int>(k.role)));
    Client c(k.offer);
    Session s(contexts->newSession(k.role));
    ASSERT_EQ(handshake(c, s), k.ok) << s.error();
    if (!k.ok) {
      EXPECT_FALSE(s.error().empty());
      continue;
    }
    EXPECT_EQ(s.alpn(), k.chosen);
    // Client to server, with the read buffer smaller than the record.
    const std::string hello(3000, 'q');
    SSL_write(c.ssl, hello.data(), static_cast<int>(hello.size()));
    feed(s, c.take());
    std::string got;
    uint8_t buf[1000];
    size_t n;
    while (s.read(buf, sizeof buf, n) == Session::Result::Done) got.append(reinterpret_cast<char*>(buf), n);
    EXPECT_EQ(got, hello);
    EXPECT_FALSE(s.hasInput());
    // And back.
    iovec iov{const_cast<char*>("pong"), 4};
    ASSERT_TRUE(s.write(&iov, 1));
    c.give(s.output());
    s.consumeOutput(s.output().size());
    EXPECT_EQ(c.readAll(), "pong");
    // The peer's close_notify.
    SSL_shutdown(c.ssl);
    feed(s, c.take());
    EXPECT_EQ(s.read(buf, sizeof buf, n), Session::Result::Closed);
  }
}

TEST_F(TlsSession, BytesThatAreNotTlsFailTheHandshake) {
  Session s(contexts->newSession(nr::tls::Role::Http));
  feed(s, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(s.handshake(), Session::Result::Failed);
  EXPECT_NE(s.error().find("tls: handshake"), std::string::npos) << s.error();
}

// The plaintext as a writer hands it over: small headers and payloads of
// every size, gathered.
std::vector<std::string> pieces(std::mt19937& rng, int largest) {
  std::vector<std::string> p;
  std::uniform_int_distribution<int> size(0, largest), byte(0, 255);
  for (int i = 0; i < 24; ++i) {
    std::string s(i % 2 ? static_cast<size_t>(size(rng)) : 2 + static_cast<size_t>(i % 9), '\0');
    for (char& ch : s) ch = static_cast<char>(byte(rng));
    p.push_back(std::move(s));
  }
  return p;
}

TEST_F(TlsSession, SendNowReportsOnlyWhatHasGoneAndOwesTheRest) {
  // How many bytes the socket takes per send: none, a few, about a record,
  // whatever is offered; then an async write finishes what sendNow left.
  const size_t takes[] = {0, 1, 7, 1000, 16406, 70000, SIZE_MAX};
  std::mt19937 rng(42);
  for (size_t take : takes) {
    for (bool finishAsync : {false, true}) {
      SCOPED_TRACE("takes " + std::to_string(take) + (finishAsync ? ", then a write" : ""));
      Client c;
      Session s(contexts->newSession(nr::tls::Role::Http));
      ASSERT_TRUE(handshake(c, s));
      const std::vector<std::string> p = pieces(rng, take < 100 ? 3000 : 40000);
      std::string all;
      for (const auto& x : p) all += x;
      std::string wire;  // what the socket took
      auto send = [&](const char* d, size_t n) -> long {
        const size_t k = std::min(n, take);
        wire.append(d, k);
        return static_cast<long>(k);
      };
      size_t done = 0;  // plaintext reported as sent
      std::string received;
      for (int round = 0; done < all.size(); ++round) {
        // The caller offers what it has not yet seen go, from where it is.
        std::vector<iovec> iov;
        size_t at = 0;
        for (const auto& x : p) {
          if (at + x.size() > done) {
            const size_t skip = done > at ? done - at : 0;
            iov.push_back({const_cast<char*>(x.data() + skip), x.size() - skip});
          }
          at += x.size();
        }
        if (finishAsync && round == 2) {
          // The writer's slow path: everything left, encrypted and sent whole.
          ASSERT_TRUE(s.write(iov.data(), iov.size()));
          wire += s.output();
          s.consumeOutput(s.output().size());
          done = all.size();
          break;
        }
        bool failed = false;
        const size_t sent = s.sendNow(iov.data(), iov.size(), send, failed);
        ASSERT_FALSE(failed);
        done += sent;
        // What is reported as gone can be read by the peer now.
        c.give(wire);
        wire.clear();
        received += c.readAll();
        ASSERT_GE(received.size(), done);
        ASSERT_EQ(received, all.substr(0, received.size()));
        if (take == 0) break;
      }
      c.give(wire);
      received += c.readAll();
      if (take == 0) {
        EXPECT_EQ(done, 0u);
        EXPECT_EQ(received, "");
        continue;
      }
      EXPECT_EQ(done, all.size());
      EXPECT_EQ(received, all);
      EXPECT_EQ(s.owed(), 0u);
      EXPECT_TRUE(s.output().empty());
    }
  }
}

TEST(TlsContexts, ReloadKeepsTheContextsInUseWhenTheNewFilesAreBad) {
  Pair a, b;
  nr::Error err;
  auto contexts = nr::tls::Contexts::load({a.cert, a.key, ""}, err);
  ASSERT_TRUE(contexts) << err.text();
  // The other pair's key beside this certificate: refused.
  std::rename(b.key.c_str(), a.key.c_str());
  err = contexts->reload();
  EXPECT_NE(err.text().find("is not the key of the certificate"), std::string::npos) << err.text();
  EXPECT_EQ(contexts->reloads(false), 1u);
  EXPECT_EQ(contexts->reloads(true), 0u);
  // Sessions are still made from the old pair, and work.
  Client c;
  Session s(contexts->newSession(nr::tls::Role::Http));
  EXPECT_TRUE(handshake(c, s)) << s.error();
  std::rename(b.cert.c_str(), a.cert.c_str());
  EXPECT_FALSE(contexts->reload()) << "the pair fits again";
  EXPECT_EQ(contexts->reloads(true), 1u);
}

}  // namespace

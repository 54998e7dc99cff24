// The TLS session under any sequence of events: a client of OpenSSL over
// memory BIOs shakes hands with it (or the input's bytes are the client),
// then the input picks what happens next, each event from one byte: raw
// bytes fed as ciphertext, the client's records, reads into buffers of any
// size, and non-blocking sends that a "socket" takes any part of. Checked:
// every plaintext byte that sendNow() reports as sent reaches the client,
// and what reaches it is the plaintext written, in order, once.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/tls/tls_peers.h"
#include "tls/tls_context.h"
#include "tls/tls_session.h"

namespace {

using namespace nr::tls::testing;

nr::tls::Contexts* contexts() {
  static nr::tls::Contexts* c = [] {
    const nr::tls::testing::Pair pair;
    nr::Error err;
    auto made = nr::tls::Contexts::load({pair.cert, pair.key, ""}, err);
    if (!made) std::abort();
    return made.release();
  }();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  nr::tls::Session s(contexts()->newSession(static_cast<nr::tls::Role>(data[0] % nr::tls::kRoles)));
  Client c;
  const bool real = data[0] & 0x80;
  size_t at = 1;
  if (real) (void)handshake(c, s);
  std::string written;   // plaintext the server wrote
  size_t reported = 0;   // of it, reported as sent
  std::string received;  // plaintext the client read
  std::string wire;      // ciphertext the socket took
  uint8_t buf[20000];
  while (at < size) {
    const uint8_t op = data[at++];
    const size_t n = at < size ? data[at++] * 97u : 0;
    switch (op % 4) {
      case 0: {  // raw bytes from the input as ciphertext
        const size_t k = std::min(n % 64, size - at);
        s.feed(data + at, k);
        at += k;
        break;
      }
      case 1: {  // a record of the real client
        if (!real) break;
        const std::string text(n % 20000, 'c');
        SSL_write(c.ssl, text.data(), static_cast<int>(text.size()));
        feed(s, c.take());
        break;
      }
      case 2: {  // the server reads (or goes on with its handshake)
        size_t got = 0;
        if (!s.established()) (void)s.handshake();
        else (void)s.read(buf, 1 + n % sizeof buf, got);
        break;
      }
      case 3: {  // the server sends what it has not seen go, and some more
        if (!s.established()) break;
        const std::string more(n % 30000, static_cast<char>('a' + written.size() % 26));
        written += more;
        const size_t take = (op >> 2) * 331u;
        auto send = [&](const char* p, size_t len) -> long {
          const size_t k = std::min(len, take);
          wire.append(p, k);
          return static_cast<long>(k);
        };
        iovec iov{written.data() + reported, written.size() - reported};
        bool failed = false;
        reported += s.sendNow(&iov, 1, send, failed);
        if (reported > written.size()) std::abort();
        break;
      }
    }
    if (real && !wire.empty()) {
      c.give(wire);
      wire.clear();
      size_t got;
      while (SSL_read_ex(c.ssl, buf, sizeof buf, &got) == 1) received.append(reinterpret_cast<char*>(buf), got);
      // Whatever the client read is the server's plaintext, in order, and
      // every byte reported as sent is among it.
      if (received.size() > written.size() || written.compare(0, received.size(), received) != 0) std::abort();
      if (SSL_get_error(c.ssl, 0) == SSL_ERROR_WANT_READ && received.size() < reported) std::abort();
    }
  }
  return 0;
}

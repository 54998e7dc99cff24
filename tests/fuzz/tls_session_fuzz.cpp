// The TLS session under any sequence of events: a client of OpenSSL over
// memory BIOs shakes hands with it (or the input's bytes are the client),
// then the input picks what happens next, each event from one byte: raw
// bytes fed as ciphertext, the client's records, reads into buffers of any
// size, and non-blocking sends that a "socket" takes any part of. Checked:
// every plaintext byte that sendNow() reports as sent reaches the client,
// and what reaches it is the plaintext written, in order, once.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tls/tls_context.h"
#include "tls/tls_session.h"

namespace {

nr::tls::Contexts* contexts() {
  static nr::tls::Contexts* c = [] {
    char tmpl[] = "/tmp/nr-tls-fuzz-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, pkey);
    X509_sign(x, pkey, EVP_sha256());
    FILE* f = std::fopen(cert.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key.c_str(), "w");
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
    nr::Error err;
    auto made = nr::tls::Contexts::load({cert, key, ""}, err);
    if (!made) std::abort();
    std::remove(cert.c_str());
    std::remove(key.c_str());
    rmdir(dir.c_str());
    return made.release();
  }();
  return c;
}

struct Client {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  Client() {
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
  }
  ~Client() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  std::string take() {
    std::string s;
    char buf[4096];
    int n;
    while ((n = BIO_read(out, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }
};

void feed(nr::tls::Session& s, const std::string& b) { s.feed(reinterpret_cast<const uint8_t*>(b.data()), b.size()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  nr::tls::Session s(contexts()->newSession(static_cast<nr::tls::Role>(data[0] % 3)));
  Client c;
  const bool real = data[0] & 0x80;
  size_t at = 1;
  if (real) {
    for (int i = 0; i < 8 && !s.established(); ++i) {
      SSL_do_handshake(c.ssl);
      feed(s, c.take());
      if (s.handshake() == nr::tls::Session::Result::Failed) break;
      const std::string out(s.output());
      s.consumeOutput(out.size());
      BIO_write(c.in, out.data(), static_cast<int>(out.size()));
    }
    SSL_do_handshake(c.ssl);
  }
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
      BIO_write(c.in, wire.data(), static_cast<int>(wire.size()));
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

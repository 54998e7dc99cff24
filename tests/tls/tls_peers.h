#pragma once
// The peers of the TLS session's tests and fuzz target, without sockets: a
// self-signed certificate and key written to a directory of their own, a
// TLS client over memory BIOs, and a handshake run between the two.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "tls/tls_session.h"

namespace nr::tls::testing {

// A self-signed P-256 certificate and its key, written to a directory of
// the test's own.
struct Pair {
  std::string dir, cert, key;
  Pair() {
    char tmpl[] = "/tmp/nr-tls-test-XXXXXX";
    dir = mkdtemp(tmpl);
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_sign(x, pkey, EVP_sha256());
    FILE* f = std::fopen(cert.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key.c_str(), "w");
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
  }
  ~Pair() {
    std::remove(cert.c_str());
    std::remove(key.c_str());
    rmdir(dir.c_str());
  }
};

// A TLS client over memory BIOs.
struct Client {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  BIO* in = BIO_new(BIO_s_mem());   // what the server sent
  BIO* out = BIO_new(BIO_s_mem());  // what the client sends
  explicit Client(const char* alpn = nullptr, int version = TLS1_3_VERSION) {
    SSL_CTX_set_max_proto_version(ctx, version);
    ssl = SSL_new(ctx);
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    if (alpn) {
      std::string wire(1, static_cast<char>(std::strlen(alpn)));
      wire += alpn;
      SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
    }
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
  void give(std::string_view bytes) { BIO_write(in, bytes.data(), static_cast<int>(bytes.size())); }
  std::string readAll() {
    std::string s;
    char buf[4096];
    size_t n;
    while (SSL_read_ex(ssl, buf, sizeof buf, &n) == 1) s.append(buf, n);
    return s;
  }
};

inline void feed(Session& s, const std::string& bytes) { s.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); }

// Runs both sides until the handshake has ended on both.
inline bool handshake(Client& c, Session& s) {
  for (int round = 0; round < 10; ++round) {
    const int r = SSL_do_handshake(c.ssl);
    feed(s, c.take());
    const Session::Result sr = s.handshake();
    if (sr == Session::Result::Failed) return false;
    std::string out(s.output());
    s.consumeOutput(out.size());
    c.give(out);
    if (r == 1 && sr == Session::Result::Done) return true;
  }
  return false;
}

}  // namespace nr::tls::testing

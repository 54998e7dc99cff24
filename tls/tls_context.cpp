/*
 * Turns PEM files into one OpenSSL server context per role and hands out sessions made from them.
 * Contexts::load builds the first set, and reload builds a complete new one before swapping it in
 * under a mutex, so a bad file leaves the old set serving. The ticket keys live outside the sets
 * and are shared by them, which lets tickets issued before a reload still be opened after it.
 * During handshakes OpenSSL calls back into this code to choose the protocol and to seal or open
 * tickets.
 */
#include "tls/tls_context.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509err.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

namespace nr::tls {

namespace {

// For TLS 1.2, only ephemeral key exchange with authenticated ciphers. OpenSSL configures the TLS
// 1.3 suites through a separate call, hence the second list.
constexpr const char* kCiphers12 =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kCiphers13 = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:P-256:P-384";
constexpr unsigned char kSessionContext[] = "notify-relay";
// Ticket keys are replaced this often; a ticket is good for two periods.
constexpr auto kTicketKeyLife = std::chrono::hours(1);

// Gives the oldest queued error, usually nearest the cause, and empties the queue so that nothing
// stale shows up in a later message. The text is empty when nothing was queued.
std::string opensslReason() {
  std::string text;
  if (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

// Whether the file can be opened for reading; else why not.
bool readable(const std::string& path, std::string& why) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    why = std::strerror(errno);
    return false;
  }
  std::fclose(f);
  return true;
}

// The time is UTC, hence timegm and not mktime. A time that cannot be converted gives 0.
double unixTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return static_cast<double>(timegm(&tm));
}

std::string isoTime(double seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The protocols offered, as ALPN sends them (length-prefixed names):
// whether `name` is among them.
bool offered(const unsigned char* in, unsigned inlen, std::string_view name, const unsigned char** at) {
  // For the 12 bytes 2 "h2" 8 "http/1.1", a search for "http/1.1" skips from 0 to 3, finds length
  // 8, sees that 3 + 1 + 8 does not pass 12, and matches at offset 4.
  for (unsigned i = 0; i < inlen;) {
    const unsigned n = in[i];
    // A length that runs past the end stops the search before the name is read.
    if (i + 1 + n > inlen) return false;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == name) {
      *at = in + i + 1;
      // The result points into the client's own list, which OpenSSL allows for the selected
      // protocol, so nothing is copied or freed.
      return true;
    }
    i += 1 + n;
  }
  return false;
}

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void* arg) {
  const auto role = static_cast<Role>(reinterpret_cast<uintptr_t>(arg));
  // The publisher API speaks both, HTTP/2 first.
  if (role == Role::Api && offered(in, inlen, "h2", out)) {
    *outlen = 2;
    return SSL_TLSEXT_ERR_OK;
  }
  // A publisher API client that gets here offered no h2, so it is tried with http/1.1 like the
  // roles other than gRPC.
  const std::string_view want = role == Role::Grpc ? "h2" : "http/1.1";
  if (offered(in, inlen, want, out)) {
    *outlen = static_cast<unsigned char>(want.size());
    return SSL_TLSEXT_ERR_OK;
  }
  // The metrics port and the publisher API take a client whatever it
  // offers; the others only speak what they select.
  return role == Role::Metrics || role == Role::Api ? SSL_TLSEXT_ERR_NOACK : SSL_TLSEXT_ERR_ALERT_FATAL;
}

// The gRPC port requires ALPN: a client that offers none fails, as one
// that offers no h2 does.
int requireAlpn(SSL* s, int* alert, void*) {
  const unsigned char* ext = nullptr;
  size_t len = 0;
  // OpenSSL calls selectAlpn only when the client sent the extension, so its absence has to be
  // caught here. Which names it holds is left to selectAlpn.
  if (SSL_client_hello_get0_ext(s, TLSEXT_TYPE_application_layer_protocol_negotiation, &ext, &len) == 1) {
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  *alert = SSL_AD_NO_APPLICATION_PROTOCOL;
  return SSL_CLIENT_HELLO_ERROR;
}

// Replaces OpenSSL's default callback, which would ask on the terminal and hold up the process;
// length 0 makes an encrypted key fail to load.
int noPassphrase(char*, int, int, void*) { return 0; }

}  // namespace

// Session ticket keys: the current one seals new tickets, the one before
// it still opens tickets (which are then renewed).
struct TicketKeys {
  // The name travels unencrypted in each ticket and tells which key sealed it; the other two
  // encrypt and authenticate the contents.
  struct Key {
    unsigned char name[16];
    unsigned char aes[32];
    unsigned char hmac[32];
    std::chrono::steady_clock::time_point made;
    bool set = false;
  };
  std::mutex mu;
  Key current, previous;

  bool fresh(Key& k) {
    if (RAND_bytes(k.name, sizeof k.name) != 1 || RAND_bytes(k.aes, sizeof k.aes) != 1 ||
        RAND_bytes(k.hmac, sizeof k.hmac) != 1)
      return false;
    k.made = std::chrono::steady_clock::now();
    k.set = true;
    return true;
  }
  // Under mu: replaces the current key once it has served its time.
  bool rotate() {
    // There is no timer: keys change at the first ticket operation after the hour is up, so a
    // current key can be older than an hour on a quiet server.
    if (current.set && std::chrono::steady_clock::now() - current.made < kTicketKeyLife) return true;
    previous = current;
    return fresh(current);
  }

  // Returns -1 on an error, 0 to ignore the ticket, 1 to go on, and 2 to accept it and issue
  // another. The lock is held to the end because k points into the shared keys.
  static int callback(SSL* s, unsigned char name[16], unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
                      int enc) {
    auto* self = static_cast<TicketKeys*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(s)));
    std::lock_guard g(self->mu);
    if (!self->rotate()) return -1;
    const Key* k = nullptr;
    int result = 1;
    if (enc) {
      k = &self->current;
      std::memcpy(name, k->name, 16);
      if (RAND_bytes(iv, EVP_MAX_IV_LENGTH) != 1) return -1;
    } else if (std::memcmp(name, self->current.name, 16) == 0) {
      k = &self->current;
    } else if (self->previous.set && std::memcmp(name, self->previous.name, 16) == 0 &&
               std::chrono::steady_clock::now() - self->previous.made < 2 * kTicketKeyLife) {
      // A key made at 0:00 and replaced at 1:10 still opens tickets at 1:50, but not at 2:05,
      // since its age counts from when it was made and not from its replacement.
      k = &self->previous;
      result = 2;  // good, but sealed with the old key: a new ticket follows
    } else {
      return 0;  // unknown or too old: a full handshake
    }
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(k->hmac), sizeof k->hmac),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(mac, params) != 1) return -1;
    const int ok = enc ? EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, k->aes, iv)
                       : EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, k->aes, iv);
    return ok == 1 ? result : -1;
  }
};

struct Contexts::Set {
  // Indexed by Role. Starting as null lets the destructor clean up a set that was only partly
  // filled.
  SSL_CTX* ctx[kRoles] = {};
  ~Set() {
    for (SSL_CTX* c : ctx)
      if (c) SSL_CTX_free(c);
  }
};

namespace {

// Builds the context for one role. An empty Error means success, and only then is out written;
// expiry may be written even when the certificate is refused.
Error makeContext(Role role, const Files& f, TicketKeys* tickets, SSL_CTX*& out, double& expiry) {
  std::string why;
  if (!readable(f.cert, why)) return Error("TLS_CERT_FILE: cannot read " + quoted(f.cert) + ": " + why);
  if (!readable(f.key, why)) return Error("TLS_KEY_FILE: cannot read " + quoted(f.key) + ": " + why);
  if (!f.clientCa.empty() && !readable(f.clientCa, why))
    return Error("GRPC_TLS_CLIENT_CA_FILE: cannot read " + quoted(f.clientCa) + ": " + why);
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return Error("tls: " + opensslReason());
  // Frees the context on each early return. It holds a reference to ctx, so setting ctx to null at
  // the end disarms it.
  struct Guard {
    SSL_CTX*& c;
    ~Guard() {
      if (c) SSL_CTX_free(c);
    }
  } guard{ctx};
  SSL_CTX_set_default_passwd_cb(ctx, noPassphrase);
  if (SSL_CTX_use_certificate_chain_file(ctx, f.cert.c_str()) != 1)
    return Error("TLS_CERT_FILE: " + quoted(f.cert) + " holds no usable PEM certificate: " + opensslReason());
  const auto mismatch = [&] {
    ERR_clear_error();
    return Error("TLS_KEY_FILE: the key in " + quoted(f.key) + " is not the key of the certificate in " + quoted(f.cert));
  };
  // The certificate has to be loaded first, because OpenSSL compares the key with it here and a
  // mismatch shows up as a load error.
  if (SSL_CTX_use_PrivateKey_file(ctx, f.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    const int reason = ERR_GET_REASON(ERR_peek_last_error());
    if (reason == X509_R_KEY_VALUES_MISMATCH || reason == X509_R_KEY_TYPE_MISMATCH) return mismatch();
    return Error("TLS_KEY_FILE: " + quoted(f.key) + " holds no usable PEM private key (one with a pass phrase is not read): " +
                 opensslReason());
  }
  // Catches a key of a different type from the certificate's, which OpenSSL can store without
  // comparing the two.
  if (SSL_CTX_check_private_key(ctx) != 1) return mismatch();
  X509* cert = SSL_CTX_get0_certificate(ctx);
  expiry = unixTime(X509_get0_notAfter(cert));
  // The comparison gives 0 for a time it cannot read, so such a certificate is refused as well.
  if (X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0)
    return Error("TLS_CERT_FILE: the certificate in " + quoted(f.cert) + " expired at " + isoTime(expiry));

  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  if (SSL_CTX_set_cipher_list(ctx, kCiphers12) != 1 || SSL_CTX_set_ciphersuites(ctx, kCiphers13) != 1 ||
      SSL_CTX_set1_groups_list(ctx, kGroups) != 1)
    return Error("tls: " + opensslReason());
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // With no server-side cache, resumption rests on tickets alone.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // OpenSSL needs a context id to resume sessions when client certificates are verified. The -1
  // leaves out the terminating zero, giving 12 bytes.
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  // 7200 seconds, the same two hours after which a previous key stops opening tickets.
  SSL_CTX_set_timeout(ctx, static_cast<long>(std::chrono::seconds(2 * kTicketKeyLife).count()));
  // The callback finds the keys through this pointer. The context does not own them, so they must
  // outlive the sessions made from it.
  SSL_CTX_set_app_data(ctx, tickets);
  SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, TicketKeys::callback);
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, reinterpret_cast<void*>(static_cast<uintptr_t>(role)));
  if (role == Role::Grpc) {
    SSL_CTX_set_client_hello_cb(ctx, requireAlpn, nullptr);
    if (!f.clientCa.empty()) {
      STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(f.clientCa.c_str());
      if (!names || SSL_CTX_load_verify_locations(ctx, f.clientCa.c_str(), nullptr) != 1) {
        if (names) sk_X509_NAME_pop_free(names, X509_NAME_free);
        return Error("GRPC_TLS_CLIENT_CA_FILE: " + quoted(f.clientCa) + " holds no usable PEM certificate: " +
                     opensslReason());
      }
      // The context takes ownership of names here, so the list is freed by hand only on the
      // failure path above.
      SSL_CTX_set_client_CA_list(ctx, names);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
  }
  out = ctx;
  ctx = nullptr;
  return {};
}

}  // namespace

Contexts::Contexts(Files files) : files_(std::move(files)), tickets_(std::make_shared<TicketKeys>()) {}

// Defined here because destroying the current set needs the full definition of Set.
Contexts::~Contexts() = default;

Error Contexts::make(std::unique_ptr<Set>& out, double& expiry) {
  auto set = std::make_unique<Set>();
  for (Role r : {Role::Http, Role::Grpc, Role::Metrics, Role::Api}) {
    // Each role reads the files again, and expiry keeps the last value. The first failure drops
    // the whole set, and out stays as it was.
    if (Error e = makeContext(r, files_, tickets_.get(), set->ctx[static_cast<int>(r)], expiry)) return e;
  }
  out = std::move(set);
  return {};
}

std::unique_ptr<Contexts> Contexts::load(Files files, Error& err) {
  std::unique_ptr<Contexts> c(new Contexts(std::move(files)));
  {
    std::lock_guard g(c->tickets_->mu);
    // Making the first key now reports a lack of random bytes at load and not in the first
    // handshake.
    if (!c->tickets_->rotate()) {
      err = Error("tls: no random bytes for the session ticket keys");
      return nullptr;
    }
  }
  double expiry = 0;
  if ((err = c->make(c->current_, expiry))) return nullptr;
  c->expiry_ = expiry;
  return c;
}

SSL* Contexts::newSession(Role role) {
  std::lock_guard g(mu_);
  // SSL_new takes its own reference to the context, so a session keeps working after a reload
  // drops the set it came from. The lock keeps the set in place until then.
  return SSL_new(current_->ctx[static_cast<int>(role)]);
}

Error Contexts::reload() {
  std::unique_ptr<Set> fresh;
  double expiry = 0;
  // Files are read and parsed before the lock is taken, so newSession does not wait for the disk.
  if (Error e = make(fresh, expiry)) {
    reloadsRefused_.fetch_add(1, std::memory_order_relaxed);
    return e;
  }
  {
    std::lock_guard g(mu_);
    // The old set moves into fresh and is released on return, after the lock is gone.
    current_.swap(fresh);
  }
  expiry_ = expiry;
  reloadsOk_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

// An empty path or a failed stat gives a default Stamp. Device and inode tell a file replaced by a
// rename from the old one even when size and time agree.
Stamp stampOf(const std::string& path) {
  struct stat st{};
  Stamp s;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = static_cast<uint64_t>(st.st_size);
  // Widened before multiplying: 5 s and 250 ns become 5000000250.
  s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return s;
}

}  // namespace nr::tls

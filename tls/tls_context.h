#pragma once
// The server's TLS settings as OpenSSL contexts: one per kind of listener
// (WebSocket/HTTP, gRPC, metrics, the publisher API), all made from one certificate and key
// (and, for gRPC, the CA that signs callers' certificates). Sessions are
// made from the contexts current at the time; a reload makes new contexts
// from the files and, when they are good, puts them in place for the next
// handshakes, leaving open connections on the contexts they began with.
//
// Every context: TLS 1.2 and 1.3 only, ECDHE with AEAD ciphers only, the
// server's order of preference, no compression, no renegotiation, session
// tickets under keys of this process that are replaced every hour (a ticket
// stays good for two), no session cache, OpenSSL's buffers released while a
// connection is idle, and no prompt for a key's pass phrase (such a key is
// refused).

#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

namespace nr::tls {

struct Files {
  std::string cert;      // TLS_CERT_FILE: the certificate, its chain behind it
  std::string key;       // TLS_KEY_FILE
  std::string clientCa;  // GRPC_TLS_CLIENT_CA_FILE: empty, or the CA gRPC callers' certificates are signed by
};

enum class Role { Http, Grpc, Metrics, Api };
constexpr size_t kRoles = 4;

// How a handshake ended: done; refused by the protocol (no common version,
// cipher or ALPN protocol, a bad or missing client certificate, bytes that
// are not TLS); out of time; too many bytes before its end; or the
// connection ended under it.
enum class HandshakeEnd { Done, Failed, TimedOut, TooLarge, Closed };
constexpr size_t kHandshakeEnds = 5;

struct TicketKeys;

class Contexts {
 public:
  // Loads and checks the files; an error names the setting and the file.
  static std::unique_ptr<Contexts> load(Files files, Error& err);
  ~Contexts();

  // A new server-side SSL object for a connection of the role's listener.
  SSL* newSession(Role role);

  // Loads the files again. Good: the next handshakes use them. Not: err
  // says why, and the contexts in place stay.
  Error reload();

  // The served certificate's notAfter, in seconds since the epoch.
  double expiry() const { return expiry_.load(std::memory_order_relaxed); }
  uint64_t reloads(bool ok) const { return (ok ? reloadsOk_ : reloadsRefused_).load(std::memory_order_relaxed); }
  const Files& files() const { return files_; }

  void countHandshake(Role role, HandshakeEnd end) {
    handshakes_[static_cast<int>(role)][static_cast<int>(end)].fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t handshakes(Role role, HandshakeEnd end) const {
    return handshakes_[static_cast<int>(role)][static_cast<int>(end)].load(std::memory_order_relaxed);
  }

 private:
  explicit Contexts(Files files);
  struct Set;
  // Makes a full set from the files.
  Error make(std::unique_ptr<Set>& out, double& expiry);

  Files files_;
  std::shared_ptr<TicketKeys> tickets_;
  std::mutex mu_;
  std::unique_ptr<Set> current_;
  std::atomic<double> expiry_{0};
  std::atomic<uint64_t> reloadsOk_{0}, reloadsRefused_{0};
  std::atomic<uint64_t> handshakes_[kRoles][kHandshakeEnds] = {};
};

// What a file's identity looked like (for noticing that it changed).
struct Stamp {
  uint64_t device = 0, inode = 0, size = 0;
  int64_t mtimeNs = 0;
  bool exists = false;
  bool operator==(const Stamp&) const = default;
};
Stamp stampOf(const std::string& path);

}  // namespace nr::tls

#pragma once
// One TLS connection, server side, with no socket: ciphertext that arrived
// is fed in and plaintext read out; plaintext written comes out as
// ciphertext for the caller to send. OpenSSL speaks the protocol through a
// BIO of ours that reads from and writes to this object's two buffers, both
// given back once empty, and OpenSSL's own record buffers are released while
// the connection is idle: an idle session holds only OpenSSL's connection
// state.

#include <openssl/ssl.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nr::tls {

class Session {
 public:
  enum class Result { Done, WantMore, Closed, Failed };

  // Takes a new SSL object of a server context (see Contexts::newSession);
  // owns it from now on. A null one makes a session that fails at once.
  explicit Session(SSL* ssl);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Ciphertext that arrived from the peer.
  void feed(const uint8_t* data, size_t n);
  // Bytes fed and not yet taken by OpenSSL.
  size_t inputWaiting() const { return in_.size() - inPos_; }

  // Goes on with the handshake as far as the input allows: Done once it has
  // ended, WantMore, or Failed (error() says why). Output may wait after
  // any of them (an alert after a failure).
  Result handshake();
  bool established() const { return established_; }

  // Plaintext into dst: Done with got > 0, WantMore (feed more), Closed (the
  // peer's close_notify) or Failed.
  Result read(uint8_t* dst, size_t cap, size_t& got);
  // Plaintext or ciphertext waiting inside, so that a read may give bytes
  // without anything more from the socket.
  bool hasInput() const;

  // Encrypts the buffers' bytes into the output, except for the first
  // owed() bytes: those were encrypted by sendNow() before. False if
  // OpenSSL refuses (error() says why).
  bool write(const iovec* iov, size_t count);
  // Plaintext bytes that an earlier sendNow() encrypted and reported as not
  // sent: the caller's next bytes, which the next write or sendNow leaves
  // out.
  size_t owed() const { return owed_; }

  // A non-blocking send of plaintext: encrypts it (after what is owed) and
  // offers the output to send(data, n), which returns the bytes the socket
  // took, or -1 when it refused (then failed is set). Returns the plaintext
  // bytes whose ciphertext has all been taken; the rest of what was
  // encrypted stays in the output and is owed.
  template <typename Send>
  size_t sendNow(const iovec* iov, size_t count, Send&& send, bool& failed);

  // Ciphertext waiting to be sent.
  std::string_view output() const { return std::string_view(out_).substr(outPos_); }
  void consumeOutput(size_t n);
  // Moves the waiting ciphertext into `into` (empty before), for a write
  // that goes on while the session may add more.
  void takeOutput(std::string& into);

  // The protocol ALPN selected, empty when none.
  std::string_view alpn() const;
  const std::string& error() const { return error_; }

 private:
  friend struct BioGlue;
  // Encrypts the bytes of the buffers from plaintext offset `skip` on; when
  // marks is set, each SSL_write's end (plaintext, output) is noted.
  struct Mark {
    size_t plainEnd;
    size_t outEnd;
  };
  bool encrypt(const iovec* iov, size_t count, size_t skip, size_t& total, Mark* marks, size_t& nMarks, size_t maxMarks);
  bool failWith(const char* what);
  void trimOutput();

  SSL* ssl_;
  std::string in_;
  size_t inPos_ = 0;
  std::string out_;
  size_t outPos_ = 0;
  size_t owed_ = 0;
  bool established_ = false;
  std::string error_;
};

template <typename Send>
size_t Session::sendNow(const iovec* iov, size_t count, Send&& send, bool& failed) {
  failed = false;
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += iov[i].iov_len;
  // What an earlier send left waits first; while some of it does, nothing
  // more is taken.
  if (!output().empty()) {
    const long n = send(output().data(), output().size());
    if (n < 0) {
      failed = true;
      return 0;
    }
    consumeOutput(static_cast<size_t>(n));
    if (!output().empty()) return 0;
  }
  // The owed bytes have all gone now.
  const size_t skip = std::min(owed_, total);
  owed_ -= skip;
  if (skip == total) return total;
  constexpr size_t kMaxMarks = 64;
  Mark marks[kMaxMarks];
  size_t nMarks = 0, encrypted = 0;
  if (!encrypt(iov, count, skip, encrypted, marks, nMarks, kMaxMarks)) {
    failed = true;
    return 0;
  }
  const long n = send(output().data(), output().size());
  if (n < 0) {
    failed = true;
    return 0;
  }
  const size_t base = outPos_;
  consumeOutput(static_cast<size_t>(n));
  if (output().empty()) return total;
  // Whole SSL_writes that went out count as sent; the rest is owed.
  size_t sentPlain = skip;
  for (size_t m = 0; m < nMarks && marks[m].outEnd <= base + static_cast<size_t>(n); ++m) sentPlain = marks[m].plainEnd;
  owed_ = total - sentPlain;
  return sentPlain;
}

}  // namespace nr::tls

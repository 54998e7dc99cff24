/*
 * Moves TLS bytes between the caller and OpenSSL purely in memory, so no call here waits for a
 * socket. Input goes from feed() through BioGlue::read into handshake() or read(); when it runs
 * out, the BIO asks for a retry and the caller sees WantMore. Output, handshake messages included,
 * goes through BioGlue::write into out_, which the caller empties with output() and
 * consumeOutput() or with takeOutput(). The first failure's text is kept in error_, and the
 * thread's OpenSSL error queue is emptied with it.
 */
#include "tls/tls_session.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstring>

namespace nr::tls {

namespace {

// Plaintext is handed to OpenSSL in pieces of at most one record.
constexpr size_t kRecord = 16384;
// Buffers larger than this are given back once empty.
constexpr size_t kKeptBuffer = 4096;

// Reports the oldest entry of the thread's queue and drops the others. With an empty queue the
// text is just `what`.
std::string lastError(const char* what) {
  std::string text = what;
  unsigned long e = ERR_get_error();
  if (e) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

// OpenSSL reads the thread's error queue to tell why a call did not
// succeed: it must be empty before each call. Every failure here empties it
// again, so it is normally empty already, and looking is cheaper than
// clearing.
inline void clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

// The BIO between OpenSSL and the session's buffers.
struct BioGlue {
  // Memory takes everything, so a write is never short and never asks for a retry; this is why the
  // callers look for WANT_READ but not for WANT_WRITE.
  static int write(BIO* b, const char* data, size_t n, size_t* written) {
    auto* s = static_cast<Session*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    s->out_.append(data, n);
    *written = n;
    return 1;
  }
  static int read(BIO* b, char* data, size_t n, size_t* got) {
    auto* s = static_cast<Session*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    const size_t have = s->in_.size() - s->inPos_;
    if (have == 0) {
      // Without the retry flag OpenSSL would take the empty buffer for a failed read; with it
      // SSL_get_error says WANT_READ.
      BIO_set_retry_read(b);
      *got = 0;
      return 0;
    }
    const size_t k = std::min(n, have);
    std::memcpy(data, s->in_.data() + s->inPos_, k);
    s->inPos_ += k;
    if (s->inPos_ == s->in_.size()) {
      s->inPos_ = 0;
      if (s->in_.capacity() > kKeptBuffer) std::string().swap(s->in_);
      else s->in_.clear();
    }
    *got = k;
    return 1;
  }
  static long ctrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
      // OpenSSL flushes after its handshake messages and needs success here to go on.
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_PENDING: {
        auto* s = static_cast<Session*>(BIO_get_data(b));
        return static_cast<long>(s->in_.size() - s->inPos_);
      }
      default:
        return 0;
    }
  }
  static int create(BIO* b) {
    // OpenSSL refuses to read or write a BIO that is not marked as initialised.
    BIO_set_init(b, 1);
    return 1;
  }
  static BIO_METHOD* method() {
    // Built once, on first use, and shared by the BIOs of all sessions.
    static BIO_METHOD* m = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "notify-relay session");
      BIO_meth_set_write_ex(m, write);
      BIO_meth_set_read_ex(m, read);
      BIO_meth_set_ctrl(m, ctrl);
      BIO_meth_set_create(m, create);
      return m;
    }();
    return m;
  }
};

Session::Session(SSL* ssl) : ssl_(ssl) {
  if (!ssl_) {
    error_ = lastError("tls: no session");
    return;
  }
  BIO* bio = BIO_new(BioGlue::method());
  if (!bio) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    error_ = lastError("tls: no session");
    return;
  }
  // The BIO keeps a bare pointer to this object, so a session must stay at its address for as long
  // as ssl_ lives.
  BIO_set_data(bio, this);
  // Given for both directions, the BIO counts as one reference, which SSL_free releases.
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_accept_state(ssl_);
}

Session::~Session() {
  if (ssl_) SSL_free(ssl_);
}

void Session::feed(const uint8_t* data, size_t n) {
  if (inPos_ > 0 && inPos_ == in_.size()) {
    in_.clear();
    inPos_ = 0;
  }
  in_.append(reinterpret_cast<const char*>(data), n);
}

bool Session::failWith(const char* what) {
  // A later failure does not overwrite the first text, but its queue entries are dropped all the
  // same.
  if (error_.empty()) error_ = lastError(what);
  else ERR_clear_error();
  return false;
}

Session::Result Session::handshake() {
  if (!ssl_) return Result::Failed;
  if (established_) return Result::Done;
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    established_ = true;
    return Result::Done;
  }
  if (SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ) return Result::WantMore;
  failWith("tls: handshake");
  return Result::Failed;
}

Session::Result Session::read(uint8_t* dst, size_t cap, size_t& got) {
  got = 0;
  if (!ssl_) return Result::Failed;
  clearErrors();
  if (SSL_read_ex(ssl_, dst, cap, &got) == 1) return Result::Done;
  // SSL_read_ex returns 0 whenever it fails, so the literal 0 stands for its result.
  switch (SSL_get_error(ssl_, 0)) {
    case SSL_ERROR_WANT_READ:
      return Result::WantMore;
    case SSL_ERROR_ZERO_RETURN:
      return Result::Closed;
    default:
      failWith("tls: read");
      return Result::Failed;
  }
}

bool Session::hasInput() const { return inputWaiting() > 0 || (ssl_ && SSL_has_pending(ssl_)); }

// For a 10-byte header and a 20000-byte body, scratch takes the header and 16374 body bytes as one
// record, and the last 3626 go out as a second. Skipped bytes count in `at` and so in total, which
// keeps both as offsets into the caller's whole input.
bool Session::encrypt(const iovec* iov, size_t count, size_t skip, size_t& total, Mark* marks, size_t& nMarks,
                      size_t maxMarks) {
  // Small buffers (frame headers) go together into one record with what
  // follows them; a large one goes straight from where it lies.
  static thread_local uint8_t scratch[kRecord];
  size_t filled = 0;
  size_t at = 0;  // plaintext offset of the next byte to take
  auto put = [&](const void* p, size_t n) -> bool {
    clearErrors();
    size_t written = 0;
    if (SSL_write_ex(ssl_, p, n, &written) != 1 || written != n) return failWith("tls: write");
    // outEnd is a position in out_ itself, not relative to outPos_. Once the marks are used up,
    // later writes go unnoted, and sendNow counts them as owed if any output remains.
    if (marks && nMarks < maxMarks) marks[nMarks++] = Mark{at, out_.size()};
    return true;
  };
  for (size_t i = 0; i < count; ++i) {
    const auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
    size_t len = iov[i].iov_len;
    if (skip >= len) {
      skip -= len;
      at += len;
      continue;
    }
    p += skip;
    len -= skip;
    at += skip;
    skip = 0;
    while (len > 0) {
      if (filled == 0 && len >= kRecord) {
        // Advanced before put(), which notes `at` as the end of this record's plaintext.
        at += kRecord;
        if (!put(p, kRecord)) return false;
        p += kRecord;
        len -= kRecord;
        continue;
      }
      const size_t k = std::min(len, kRecord - filled);
      std::memcpy(scratch + filled, p, k);
      filled += k;
      p += k;
      len -= k;
      at += k;
      if (filled == kRecord) {
        if (!put(scratch, filled)) return false;
        filled = 0;
      }
    }
  }
  if (filled > 0 && !put(scratch, filled)) return false;
  total = at;
  return true;
}

bool Session::write(const iovec* iov, size_t count) {
  if (!ssl_) return false;
  size_t total = 0, nMarks = 0;
  for (size_t i = 0; i < count; ++i) total += iov[i].iov_len;
  // With 300 bytes owed, a write of 1000 encrypts the last 700. A write of 200 encrypts nothing
  // and leaves 100 owed.
  const size_t skip = std::min(owed_, total);
  owed_ -= skip;
  if (skip == total) return true;
  return encrypt(iov, count, skip, total, nullptr, nMarks, 0);
}

void Session::takeOutput(std::string& into) {
  // The sent prefix has to go first, as the caller gets a plain string without an offset.
  if (outPos_ > 0) {
    out_.erase(0, outPos_);
    outPos_ = 0;
  }
  into.swap(out_);
  out_.clear();
}

void Session::consumeOutput(size_t n) {
  // A partial send only moves the offset, so the unsent bytes need not be shifted.
  outPos_ += n;
  if (outPos_ < out_.size()) return;
  // An idle connection keeps no output buffer.
  outPos_ = 0;
  std::string().swap(out_);
}

std::string_view Session::alpn() const {
  const unsigned char* p = nullptr;
  unsigned len = 0;
  // The bytes belong to the SSL object, so the view must not outlive the session.
  if (ssl_) SSL_get0_alpn_selected(ssl_, &p, &len);
  return p ? std::string_view(reinterpret_cast<const char*>(p), len) : std::string_view();
}

}  // namespace nr::tls

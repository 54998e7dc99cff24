#pragma once
// A connection's byte stream as the pumps see it: the accepted TCP socket,
// and, on a listener with TLS, the connection's TLS session in front of it.
// Without TLS every call goes straight to the socket. With it, reads give
// plaintext out of the session (ciphertext is read with a non-blocking
// receive into a buffer of the thread once the socket is readable, so a
// connection that waits holds no buffer) and writes encrypt and send
// everything before they complete. Reads and writes may be outstanding
// together, on the socket's loop; a write takes the ciphertext it sends
// out of the session, so a read adding to it meanwhile changes nothing.

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/compose.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prepend.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "tls/tls_context.h"
#include "tls/tls_session.h"

namespace nr {

namespace asio = boost::asio;
using LoopExecutor = asio::io_context::executor_type;  // one thread runs each loop
using Socket = asio::basic_stream_socket<asio::ip::tcp, LoopExecutor>;

namespace tls {

// One non-blocking receive into a buffer of the thread, fed to the session:
// the bytes fed, 0 at the end of the stream, -1 when nothing was there
// (ec clear) or the receive failed (ec set).
long receiveInto(Socket& socket, Session& session, boost::system::error_code& ec);

// Failures of the session, as the pumps' error codes.
inline boost::system::error_code protocolError() {
  return boost::system::error_code(EPROTO, boost::system::system_category());
}

}  // namespace tls

class Stream {
 public:
  using executor_type = Socket::executor_type;

  Stream(Socket socket) : socket_(std::move(socket)) {}
  Stream(Socket socket, std::unique_ptr<tls::Session> session) : socket_(std::move(socket)), tls_(std::move(session)) {}
  Stream(Stream&&) = default;
  Stream& operator=(Stream&&) = default;

  executor_type get_executor() { return socket_.get_executor(); }
  Socket& socket() { return socket_; }
  tls::Session* tls() const { return tls_.get(); }

  // Whether a read may give bytes without anything more arriving.
  bool hasInput() const { return tls_ && tls_->hasInput(); }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    if (!tls_) return socket_.async_read_some(buffers, std::forward<Token>(token));
    return asio::async_compose<Token, void(boost::system::error_code, size_t)>(ReadOp<MutableBuffers>(*this, buffers),
                                                                               token, socket_);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    if (!tls_) return socket_.async_write_some(buffers, std::forward<Token>(token));
    return asio::async_compose<Token, void(boost::system::error_code, size_t)>(WriteOp<ConstBuffers>(*this, buffers),
                                                                               token, socket_);
  }

  // Until the stream has something to read (at once when the session holds
  // some).
  template <typename Token>
  auto async_wait_read(Token&& token) {
    if (!hasInput()) return socket_.async_wait(Socket::wait_read, std::forward<Token>(token));
    return asio::async_compose<Token, void(boost::system::error_code)>(
        [posted = false](auto& self, boost::system::error_code = {}) mutable {
          if (posted) return self.complete({});
          posted = true;
          asio::post(std::move(self));
        },
        token, socket_);
  }

  // One non-blocking send of the buffers (for the WebSocket's writer): the
  // plaintext bytes that went (none when the socket would block), or a
  // failure (errno's in err_no).
  size_t sendNow(iovec* iov, size_t count, int& errNo);

 private:
  template <typename MutableBuffers>
  struct ReadOp {
    ReadOp(Stream& stream, const MutableBuffers& b) : s(stream), buffers(b) {}
    Stream& s;
    MutableBuffers buffers;
    bool waited = false;  // the operation has waited for the socket at least once
    bool posted = false;
    boost::system::error_code result;
    size_t got = 0;

    template <typename Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (posted) return self.complete(result, got);
      if (waited && ec) return self.complete(ec, 0);
      // Plaintext may wait in the session already; else what the socket
      // has is received and offered to it, until a read gives bytes or the
      // socket has nothing more for now (then it is waited for).
      bool tryFirst = !waited && s.tls_->hasInput();
      for (;;) {
        bool dry = false;  // the socket had nothing this time round
        if (!tryFirst) {
          boost::system::error_code rec;
          const long n = tls::receiveInto(s.socket_, *s.tls_, rec);
          if (n == 0) return finish(self, asio::error::eof, 0);
          if (n < 0 && rec) return finish(self, rec, 0);
          dry = n < 0;
          if (dry && !s.tls_->hasInput()) return wait(self);
        }
        tryFirst = false;
        const asio::mutable_buffer b = *asio::buffer_sequence_begin(buffers);
        if (b.size() == 0) return finish(self, {}, 0);
        size_t n = 0;
        switch (s.tls_->read(static_cast<uint8_t*>(b.data()), b.size(), n)) {
          case tls::Session::Result::Done:
            return finish(self, {}, n);
          case tls::Session::Result::Closed:
            return finish(self, asio::error::eof, 0);
          case tls::Session::Result::Failed:
            return finish(self, tls::protocolError(), 0);
          case tls::Session::Result::WantMore:
            // Part of a record: the rest is still to come.
            if (dry) return wait(self);
            break;
        }
      }
    }
    template <typename Self>
    void wait(Self& self) {
      waited = true;
      s.socket_.async_wait(Socket::wait_read, std::move(self));
    }
    template <typename Self>
    void finish(Self& self, boost::system::error_code ec, size_t n) {
      if (waited) return self.complete(ec, n);
      // Not from inside the call that started the operation.
      posted = true;
      result = ec;
      got = n;
      asio::post(std::move(self));
    }
  };

  template <typename ConstBuffers>
  struct WriteOp {
    WriteOp(Stream& stream, const ConstBuffers& b) : s(stream), buffers(b) {}
    Stream& s;
    ConstBuffers buffers;
    bool started = false;
    size_t total = 0;
    std::string cipher;

    template <typename Self>
    void operator()(Self& self, boost::system::error_code ec = {}, size_t = 0) {
      if (!started) {
        started = true;
        iovec iov[16];
        size_t count = 0;
        bool ok = true;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
          const asio::const_buffer b = *it;
          iov[count++] = {const_cast<void*>(b.data()), b.size()};
          total += b.size();
          if (count == std::size(iov)) {
            ok = ok && s.tls_->write(iov, count);
            count = 0;
          }
        }
        ok = ok && s.tls_->write(iov, count);
        s.tls_->takeOutput(cipher);
        if (!ok) {
          // The failure is only given out of this call.
          total = 0;
          return asio::post(asio::prepend(std::move(self), tls::protocolError(), size_t{0}));
        }
        return asio::async_write(s.socket_, asio::buffer(cipher), std::move(self));
      }
      std::string().swap(cipher);
      if (ec) return self.complete(ec, 0);
      self.complete({}, total);
    }
  };

  Socket socket_;
  std::unique_ptr<tls::Session> tls_;
};

namespace tls {

// The server's side of the handshake on a new connection, within `limit`
// and `maxBytes` of the client's bytes: how it ended.
asio::awaitable<HandshakeEnd> handshake(Stream& stream, std::chrono::steady_clock::duration limit, size_t maxBytes);

}  // namespace tls

}  // namespace nr

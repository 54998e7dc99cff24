/*
 * Moves bytes between a TCP socket and a TLS session. The handshake coroutine steps the session,
 * sends what it produced, then receives through receiveInto, and repeats until the session is done
 * or fails, the peer closes, or a limit is hit. sendNow serves connections with and without TLS.
 * The direct socket calls return at once and report "would block" apart from failure, which leaves
 * the waiting to the caller.
 */
#include "tls/stream.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nr {

using namespace asio::experimental::awaitable_operators;

namespace tls {

namespace {

// The thread's buffer for ciphertext as it is received (a record and more).
constexpr size_t kReceiveBuffer = 17 * 1024;

// The next receive on this thread overwrites the buffer, so its bytes go to a session before that.
uint8_t* receiveBuffer() {
  static thread_local uint8_t buffer[kReceiveBuffer];
  return buffer;
}

}  // namespace

long receiveInto(Socket& socket, Session& session, boost::system::error_code& ec) {
  ec.clear();
  ssize_t n;
  do {
    n = ::recv(socket.native_handle(), receiveBuffer(), kReceiveBuffer, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    session.feed(receiveBuffer(), static_cast<size_t>(n));
    return n;
  }
  if (n == 0) return 0;
  if (errno != EAGAIN && errno != EWOULDBLOCK) ec = boost::system::error_code(errno, boost::system::system_category());
  return -1;
}

asio::awaitable<HandshakeEnd> handshake(Stream& stream, std::chrono::steady_clock::duration limit, size_t maxBytes) {
  Session& session = *stream.tls();
  Socket& socket = stream.socket();
  asio::steady_timer timer(socket.get_executor());
  // Set once, outside the loop: the limit covers the whole handshake, not each wait.
  timer.expires_after(limit);
  size_t received = 0;
  for (;;) {
    const Session::Result r = session.handshake();
    if (!session.output().empty()) {
      // What the session has to say (its flight, or an alert) goes out
      // before anything else happens, within the same deadline.
      std::string out;
      session.takeOutput(out);
      boost::system::error_code ec;
      // redirect_error lets a failed write complete normally, so index 0 means sent or failed,
      // told apart by ec, and index 1 means the timer ran out.
      auto sent = co_await (asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec)) ||
                            timer.async_wait(asio::use_awaitable));
      if (sent.index() == 1) co_return HandshakeEnd::TimedOut;
      if (ec) co_return HandshakeEnd::Closed;
    }
    // The result is looked at only after the output went out, so a failure's alert and the last
    // flight still reach the client.
    if (r == Session::Result::Done) co_return HandshakeEnd::Done;
    if (r == Session::Result::Failed) co_return HandshakeEnd::Failed;
    boost::system::error_code ec;
    const long n = receiveInto(socket, session, ec);
    if (n == 0) co_return HandshakeEnd::Closed;
    if (n < 0) {
      if (ec) co_return HandshakeEnd::Closed;
      auto ready = co_await (socket.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, ec)) ||
                             timer.async_wait(asio::use_awaitable));
      if (ready.index() == 1) co_return HandshakeEnd::TimedOut;
      if (ec) co_return HandshakeEnd::Closed;
      continue;
    }
    received += static_cast<size_t>(n);
    // With maxBytes at 20000, receives of 12000 and 9000 bytes make 21000 and end it before the
    // session is stepped again.
    if (received > maxBytes) co_return HandshakeEnd::TooLarge;
  }
}

}  // namespace tls

size_t Stream::sendNow(iovec* iov, size_t count, int& errNo) {
  errNo = 0;
  const int fd = socket_.native_handle();
  if (!tls_) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t sent;
    do {
      sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0) return static_cast<size_t>(sent);
    if (errno != EAGAIN && errno != EWOULDBLOCK) errNo = errno;
    return 0;
  }
  bool failed = false;
  const size_t sent = tls_->sendNow(
      iov, count,
      [&](const char* p, size_t n) -> long {
        ssize_t r;
        do {
          r = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (r < 0 && errno == EINTR);
        if (r >= 0) return static_cast<long>(r);
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        errNo = errno;
        return -1;
      },
      failed);
  // A failure that left no errno came from the session, not from send.
  if (failed && errNo == 0) errNo = EPROTO;
  return sent;
}

}  // namespace nr

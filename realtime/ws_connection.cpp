#include "realtime/ws_connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/console.h"
#include "core/json_scan.h"
#include "core/texts.h"

namespace nr {

namespace {

constexpr auto kControlDeadline = std::chrono::seconds(1);
// The echo buffer is given back after a record larger than this.
constexpr size_t kKeptOutput = 4 * WsConnection::kOutputFrame;

Error ioTimeout() { return Error(errc::write_timeout, std::string(text::kWriteIoTimeout)); }

// One non-blocking send of the buffers: the bytes the socket took (none when
// it would block), or a failure in err.
size_t sendNow(int fd, iovec* iov, size_t count, Error& err) {
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  ssize_t sent;
  do {
    sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0) return static_cast<size_t>(sent);
  if (errno != EAGAIN && errno != EWOULDBLOCK) err = Error(errc::write_failed, std::string("write: ") + std::strerror(errno));
  return 0;
}

}  // namespace

WsConnection::WsConnection(Socket socket, std::string userId, std::string buffered, const WsContext& context)
    : socket_(std::move(socket)),
      userId_(std::move(userId)),
      context_(context),
      reader_(context.settings.readLimit) {
  // Bytes that came behind the upgrade request are the first input.
  if (!buffered.empty()) {
    inCapacity_ = static_cast<uint32_t>(std::max(buffered.size(), kInputBuffer));
    in_ = std::make_unique_for_overwrite<uint8_t[]>(inCapacity_);
    std::memcpy(in_.get(), buffered.data(), buffered.size());
    inEnd_ = static_cast<uint32_t>(buffered.size());
  }
}

asio::awaitable<void> WsConnection::serve(std::shared_ptr<WsConnection> self, LiveList& live) {
  self->live_ = &live;
  live.add(*self);
  self->context_.counters.add(Count::WsOpened);
  if (!self->printConnected()) co_await self->printConnectedLater();
  co_await registerConnection(self->context_.registry, self->context_.registryLock, self->userId_, self);
  if (self->expiresAt_ > 0) self->watchExpiry();
  co_await readUntilIdle(self, false);
}

// Reads and echoes until nothing more has arrived, then waits for input
// with no coroutine at all: an idle connection holds no frame, no input
// buffer and no reading state, only the wait's small handler.
asio::awaitable<void> WsConnection::readUntilIdle(std::shared_ptr<WsConnection> self, bool woken) {
  for (;; woken = false) {
    // Woken by the wait, the reader reads: bytes, the end of the stream or
    // an error are there to be found.
    if (!woken && self->available() == 0 && !self->shutDown_) {
      self->waitForInput();
      co_return;
    }
    Error err = co_await self->readAndEcho();
    if (err) {
      co_await self->end(std::move(err));
      co_return;
    }
  }
}

void WsConnection::waitForInput() {
  in_.reset();
  inBegin_ = inEnd_ = 0;
  // Whatever ends the wait (bytes, the end of the stream, a shut-down
  // socket, an error) is for the reader to find.
  socket_.async_wait(Socket::wait_read, [self = shared_from_this()](const boost::system::error_code&) {
    asio::co_spawn(self->executor(), readUntilIdle(self, true), asio::detached);
  });
}

bool WsConnection::printConnected() {
  std::string line = text::userConnected(userId_);
  return tryPrint(line);
}

asio::awaitable<void> WsConnection::printConnectedLater() { co_await printAsync(text::userConnected(userId_)); }

asio::awaitable<void> WsConnection::end(Error err) {
  co_await logAsync(text::readFailed(err.text()));
  co_await printAsync(text::userDisconnected(userId_));
  if (expiry_) expiry_->cancel();
  co_await removeConnection(context_.registry, context_.registryLock, userId_);
  // Out of the registry, no delivery can reach the socket any more: it may
  // be closed now.
  closeSocket();
  context_.counters.add(Count::WsClosed);
  Count reason = endReason_;
  if (reason == Count::kNumber) {
    reason = err.is(errc::peer_closed)  ? Count::WsClosedClient
             : err.is(errc::read_limit) ? Count::WsClosedReadLimit
                                        : Count::WsClosedError;
  }
  context_.counters.add(reason);
  live_->remove(*this);
}

void WsConnection::requestShutdown() { shutdownSocket(Count::WsClosedShutdown); }

void WsConnection::watchExpiry() {
  // The token's end as a time on the steady clock (whole milliseconds).
  const double left = expiresAt_ - std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  expiry_ = std::make_unique<asio::steady_timer>(executor());
  expiry_->expires_after(std::chrono::milliseconds(static_cast<int64_t>(std::max(0.0, left) * 1000)));
  expiry_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    // Close 1008; the connection ends when the client answers, or a second
    // later whatever it does.
    if (self->endReason_ == Count::kNumber) self->endReason_ = Count::WsClosedExpired;
    asio::co_spawn(
        self->executor(),
        [self]() -> asio::awaitable<void> {
          (void)co_await self->sendControl(websocket::kClose,
                                           websocket::closePayload(websocket::kClosePolicy, text::kTokenExpired));
          self->expiry_->expires_after(kControlDeadline);
          boost::system::error_code ec;
          co_await self->expiry_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (!ec) self->shutdownSocket(Count::WsClosedExpired);
        },
        asio::detached);
  });
}

void WsConnection::requestDrain() {
  // A close frame; the connection ends when the client answers it (or when
  // the server stops).
  if (endReason_ == Count::kNumber) endReason_ = Count::WsClosedShutdown;
  asio::co_spawn(
      executor(),
      [self = shared_from_this()]() -> asio::awaitable<void> {
        (void)co_await self->sendControl(websocket::kClose,
                                         websocket::closePayload(websocket::kCloseGoingAway, text::kServerGoingAway));
      },
      asio::detached);
}

asio::awaitable<Error> WsConnection::readAndEcho() {
  Notification notificationData;
  if (Error err = co_await readRecord(notificationData)) co_return err;
  out_.clear();
  // A record that cannot be encoded still finishes the message it began:
  // one empty text frame. A failed echo is not looked at.
  if (encodeNotification(notificationData, out_)) out_.clear();
  if (!co_await writeOnStrand(out_)) context_.counters.add(Count::Echoes);
  if (out_.capacity() > kKeptOutput) std::string().swap(out_);
  co_return Error{};
}

// ---------------------------------------------------------------- reading

asio::awaitable<Error> WsConnection::fill() {
  if (!in_) {
    inCapacity_ = kInputBuffer;
    in_ = std::make_unique_for_overwrite<uint8_t[]>(inCapacity_);
  }
  if (inBegin_ > 0) {
    std::memmove(in_.get(), in_.get() + inBegin_, available());
    inEnd_ -= inBegin_;
    inBegin_ = 0;
  }
  // A socket that the server shut down (a write out of time, or the server
  // stopping) ends the connection as if the client had gone, at once: the
  // kernel would go on taking what a client keeps sending, or answer it
  // with a reset, and the connection's end must not depend on either.
  const Error gone(errc::peer_closed, websocket::closeErrorText(websocket::kCloseAbnormal, text::kUnexpectedEof));
  if (shutDown_) co_return gone;
  boost::system::error_code ec;
  const size_t n = co_await socket_.async_read_some(
      asio::buffer(in_.get() + inEnd_, inCapacity_ - inEnd_), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof || shutDown_) co_return gone;
  if (ec) co_return Error(errc::read_failed, "read: " + ec.message());
  inEnd_ += static_cast<uint32_t>(n);
  co_return Error{};
}

asio::awaitable<Error> WsConnection::readRecord(Notification& out) {
  using Kind = websocket::MessageReader::Kind;
  // Whatever is left of the previous message is dropped unread.
  reader_.skipMessage();
  JsonScanner scanner;
  std::string message;
  for (;;) {
    size_t used = 0;
    websocket::MessageReader::Event ev = reader_.feed(in_.get() + inBegin_, available(), used);
    inBegin_ += static_cast<uint32_t>(used);
    switch (ev.kind) {
      case Kind::NeedMore:
        if (Error e = co_await fill()) co_return e;
        continue;
      case Kind::Violation:
        (void)co_await sendControl(websocket::kClose, websocket::closePayload(websocket::kCloseProtocolError, ev.text));
        co_return Error(errc::protocol_violation, "websocket: " + ev.text);
      case Kind::TooBig:
        if (ev.sendClose) (void)co_await sendControl(websocket::kClose, websocket::closePayload(websocket::kCloseTooBig, ""));
        co_return Error(errc::read_limit, std::string(text::kReadLimit));
      case Kind::Ping: {
        if (closeSent_) continue;
        Error e = co_await sendControl(websocket::kPong, ev.payload);
        if (e && !e.is(errc::control_deadline)) co_return e;
        continue;
      }
      case Kind::Pong:
        continue;
      case Kind::Close:
        if (!ev.close.violation.empty()) {
          (void)co_await sendControl(websocket::kClose, websocket::closePayload(websocket::kCloseProtocolError, ev.close.violation));
          co_return Error(errc::protocol_violation, "websocket: " + ev.close.violation);
        }
        (void)co_await sendControl(websocket::kClose, websocket::closePayload(ev.close.code, ""));
        co_return Error(errc::peer_closed, websocket::closeErrorText(ev.close.code, ev.close.text));
      case Kind::Data:
        break;
    }
    // A piece of the message: the record is the first JSON value in it.
    size_t scanned = 0;
    const auto st = scanner.feed(ev.payload.data(), ev.payload.size(), &scanned);
    if (st == JsonScanner::Status::Error) co_return Error(errc::bad_record, scanner.error());
    if (st == JsonScanner::Status::Done) {
      reader_.skipMessage();
      std::string_view value = ev.payload.substr(0, scanned);
      if (!message.empty()) value = message.append(value);
      Error e = decodeScannedNotification(value, out);
      co_return e ? Error(errc::bad_record, e.text()) : Error{};
    }
    message.append(ev.payload);
    if (ev.last) {
      if (scanner.finish() != JsonScanner::Status::Done) co_return Error(errc::bad_record, scanner.error());
      Error e = decodeScannedNotification(message, out);
      co_return e ? Error(errc::bad_record, e.text()) : Error{};
    }
  }
}

// ---------------------------------------------------------------- writing

void WsConnection::keepWriteError(const Error& e) {
  std::lock_guard g(writeMu_);
  if (!writeErr_) writeErr_ = e;
}

asio::awaitable<Error> WsConnection::writeOnStrand(std::string_view payload) {
  const auto deadline = Clock::now() + context_.settings.writeTimeout;
  if (!co_await recordLock_.lock(deadline)) co_return ioTimeout();
  StrandLockGuard guard(recordLock_);
  {
    std::lock_guard g(writeMu_);
    if (writeErr_) co_return writeErr_;
  }
  co_return co_await writeMessage(websocket::kText, payload, deadline);
}

asio::awaitable<Error> WsConnection::writeMessage(uint8_t opcode, std::string_view payload,
                                                  Clock::time_point deadline) {
  size_t offset = 0;
  do {
    const size_t n = std::min(kOutputFrame, payload.size() - offset);
    const bool fin = offset + n == payload.size();
    if (!co_await frameLock_.lock(deadline)) {
      keepWriteError(ioTimeout());
      std::lock_guard g(writeMu_);
      co_return writeErr_;
    }
    StrandLockGuard guard(frameLock_);
    {
      std::lock_guard g(writeMu_);
      if (writeErr_) co_return writeErr_;
    }
    const auto op = offset == 0 ? opcode : static_cast<uint8_t>(websocket::kContinuation);
    if (Error e = co_await sendFrame(op, fin, payload.substr(offset, n), deadline)) {
      std::lock_guard g(writeMu_);
      writeErr_ = e;
      co_return e;
    }
    offset += n;
  } while (offset < payload.size());
  co_return Error{};
}

asio::awaitable<Error> WsConnection::sendControl(uint8_t opcode, std::string_view payload) {
  const auto deadline = Clock::now() + kControlDeadline;
  if (!co_await frameLock_.lock(deadline)) co_return Error(errc::control_deadline, std::string(text::kWriteTimeout));
  StrandLockGuard guard(frameLock_);
  {
    std::lock_guard g(writeMu_);
    if (writeErr_) co_return writeErr_;
  }
  Error e = co_await sendFrame(opcode, true, payload, deadline);
  std::lock_guard g(writeMu_);
  if (e) {
    writeErr_ = e;
  } else if (opcode == websocket::kClose) {
    closeSent_ = true;
    writeErr_ = Error(errc::close_sent, std::string(text::kCloseSent));
  }
  co_return e;
}

asio::awaitable<Error> WsConnection::sendFrame(uint8_t opcode, bool fin, std::string_view payload,
                                               Clock::time_point deadline) {
  uint8_t header[websocket::kMaxFrameHeader];
  const size_t headerSize = websocket::writeFrameHeader(header, opcode, fin, payload.size());

  // Most frames go out in one non-blocking send; only what the socket does
  // not take at once waits for it, within the deadline.
  iovec iov[2] = {{header, headerSize}, {const_cast<char*>(payload.data()), payload.size()}};
  Error err;
  const size_t done = sendNow(socket_.native_handle(), iov, payload.empty() ? 1 : 2, err);
  if (err) co_return err;
  if (done == headerSize + payload.size()) co_return Error{};

  std::vector<asio::const_buffer> rest;
  if (done < headerSize) rest.push_back(asio::buffer(header + done, headerSize - done));
  const size_t payloadDone = done > headerSize ? done - headerSize : 0;
  if (payloadDone < payload.size())
    rest.push_back(asio::buffer(payload.data() + payloadDone, payload.size() - payloadDone));
  co_return co_await writeRest(std::move(rest), deadline);
}

asio::awaitable<Error> WsConnection::writeRest(std::vector<asio::const_buffer> rest, Clock::time_point deadline) {
  if (!writeTimer_) writeTimer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
  const uint32_t generation = ++restGeneration_;
  restPending_ = true;
  bool timedOut = false;
  writeTimer_->expires_at(deadline);
  writeTimer_->async_wait([self = shared_from_this(), generation, &timedOut](const boost::system::error_code& ec) {
    // A wait that was cancelled, or one that fired as its write finished,
    // leaves the connection alone.
    if (ec || !self->restPending_ || generation != self->restGeneration_) return;
    // Out of time: the write fails, and shutting the socket down makes the
    // reader fail too, so the connection ends.
    timedOut = true;
    self->context_.counters.add(Count::WriteTimeouts);
    self->shutdownSocket(Count::WsClosedWriteTimeout);
  });
  boost::system::error_code ec;
  co_await asio::async_write(socket_, rest, asio::redirect_error(asio::use_awaitable, ec));
  restPending_ = false;
  writeTimer_->cancel();
  if (timedOut) co_return ioTimeout();
  if (ec) co_return Error(errc::write_failed, "write: " + ec.message());
  co_return Error{};
}

// Deliveries call this from their own thread, with the registry lock held.
// Sending on this connection's socket from there is safe because:
// - the descriptor stays open: the connection closes its socket only after
//   it has left the registry (serve()), which needs the registry lock that
//   the delivery holds; the server's other ways of ending a connection
//   (a write out of time, stopping) only shut the socket down;
// - writes do not overlap: writeMu_ is held while the record and frame locks
//   are looked at and across the send, and the connection's own writers take
//   those locks (under writeMu_) before they send.
void WsConnection::write(std::string_view payload, Done done) {
  constexpr size_t kMaxFramesNow = 64;
  const size_t frames = payload.empty() ? 1 : (payload.size() + kOutputFrame - 1) / kOutputFrame;
  if (frames <= kMaxFramesNow) {
    std::unique_lock guard(writeMu_);
    if (!recordLock_.lockedWithGuard() && !frameLock_.lockedWithGuard()) {
      if (writeErr_) {
        Error e = writeErr_;
        guard.unlock();
        done(std::move(e));
        return;
      }
      // Every frame of the record in one send.
      uint8_t headers[kMaxFramesNow][websocket::kMaxFrameHeader];
      iovec iov[2 * kMaxFramesNow];
      size_t iovs = 0, total = 0;
      for (size_t f = 0; f < frames; ++f) {
        const size_t offset = f * kOutputFrame;
        const size_t n = std::min(kOutputFrame, payload.size() - offset);
        const size_t h = websocket::writeFrameHeader(headers[f], static_cast<uint8_t>(f == 0 ? websocket::kText : websocket::kContinuation),
                                              f + 1 == frames, n);
        iov[iovs++] = {headers[f], h};
        if (n) iov[iovs++] = {const_cast<char*>(payload.data() + offset), n};
        total += h + n;
      }
      Error sendErr;
      size_t sent = sendNow(socket_.native_handle(), iov, iovs, sendErr);
      if (sendErr) {
        writeErr_ = sendErr;
        guard.unlock();
        done(std::move(sendErr));
        return;
      }
      if (sent == total) {
        guard.unlock();
        done(Error{});
        return;
      }
      // The socket took part of it: the rest goes out on the strand, with
      // both locks held until it has. With a send queue the delivery is
      // done now and the rest waits in the queue.
      const size_t restSize = total - sent;
      const bool queue = context_.settings.sendQueueBytes > 0;
      if (queue && !mayQueue(restSize)) {
        guard.unlock();
        return slowConsumer(std::move(done));
      }
      std::string rest;
      rest.reserve(restSize);
      for (size_t i = 0; i < iovs; ++i) {
        const size_t len = iov[i].iov_len;
        if (sent >= len) {
          sent -= len;
          continue;
        }
        rest.append(static_cast<const char*>(iov[i].iov_base) + sent, len - sent);
        sent = 0;
      }
      recordLock_.takeWithGuard();
      frameLock_.takeWithGuard();
      if (queue) queuedBytes_ += restSize;
      guard.unlock();
      const auto deadline = Clock::now() + context_.settings.writeTimeout;
      if (queue) {
        done(Error{});
        done = nullptr;
      }
      asio::co_spawn(socket_.get_executor(),
                     finishRest(shared_from_this(), std::move(rest), deadline, std::move(done), queue ? restSize : 0),
                     asio::detached);
      return;
    }
  }
  // Another write is in progress, or the record is long: it waits its turn
  // on the strand (in the send queue, when there is one).
  if (context_.settings.sendQueueBytes > 0) {
    {
      std::unique_lock guard(writeMu_);
      if (!mayQueue(payload.size())) {
        guard.unlock();
        return slowConsumer(std::move(done));
      }
      queuedBytes_ += payload.size();
    }
    done(Error{});
    asio::co_spawn(
        socket_.get_executor(),
        [self = shared_from_this(), copy = std::string(payload)]() -> asio::awaitable<void> {
          (void)co_await self->writeOnStrand(copy);  // a failure stays on the connection
          std::lock_guard g(self->writeMu_);
          self->queuedBytes_ -= copy.size();
        },
        asio::detached);
    return;
  }
  asio::co_spawn(
      socket_.get_executor(),
      [self = shared_from_this(), copy = std::string(payload), done = std::move(done)]() -> asio::awaitable<void> {
        done(co_await self->writeOnStrand(copy));
      },
      asio::detached);
}

// A record larger than the bound may wait alone: large deliveries to a
// client that reads still go out.
bool WsConnection::mayQueue(size_t n) const {
  return queuedBytes_ == 0 || queuedBytes_ + n <= context_.settings.sendQueueBytes;
}

void WsConnection::slowConsumer(Done done) {
  // The delivery fails as a write would, and the connection ends as after a
  // write out of time; shutting down is for the connection's own thread.
  keepWriteError(Error(errc::write_failed, std::string(text::kSendQueueFull)));
  done(Error(errc::write_failed, std::string(text::kSendQueueFull)));
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->shutdownSocket(Count::WsClosedSlowConsumer); });
}

asio::awaitable<void> WsConnection::finishRest(std::shared_ptr<WsConnection> self, std::string rest,
                                               Clock::time_point deadline, Done done, uint64_t queued) {
  std::vector<asio::const_buffer> buffers(1, asio::buffer(rest));
  Error e = co_await self->writeRest(std::move(buffers), deadline);
  if (e) self->keepWriteError(e);
  if (queued) {
    std::lock_guard g(self->writeMu_);
    self->queuedBytes_ -= queued;
  }
  self->frameLock_.unlock();
  self->recordLock_.unlock();
  if (done) done(std::move(e));
}

void WsConnection::shutdownSocket(Count reason) {
  if (endReason_ == Count::kNumber) endReason_ = reason;
  shutDown_ = true;
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.cancel(ignored);
}

void WsConnection::closeSocket() {
  // Drop what the peer sent and nobody read, so that closing sends a FIN
  // behind any close frame instead of a reset that could discard it.
  uint8_t sink[4096];
  for (int i = 0; i < 16; ++i) {
    ssize_t n = ::recv(socket_.native_handle(), sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) break;
  }
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace nr

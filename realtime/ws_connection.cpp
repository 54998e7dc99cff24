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
#include <limits>
#include <vector>

#include "core/console.h"

namespace nr {

namespace {

constexpr auto kControlDeadline = std::chrono::seconds(1);
const char kWriteTimeout[] = "websocket: write timeout";
const char kCloseSent[] = "websocket: close sent";
const char kReadLimit[] = "websocket: read limit exceeded";

bool isControl(uint8_t opcode) { return opcode >= ws::kClose; }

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
  if (errno != EAGAIN && errno != EWOULDBLOCK) err = Error(std::string("write: ") + std::strerror(errno));
  return 0;
}

}  // namespace

WsConnection::WsConnection(Socket socket, std::string userId, std::string buffered,
                           const WsSettings& settings)
    : socket_(std::move(socket)),
      userId_(std::move(userId)),
      buffered_(std::move(buffered)),
      settings_(settings) {}

asio::awaitable<void> WsConnection::serve(std::shared_ptr<WsConnection> self, Registry& ws,
                                          AsyncMutex& wsMu) {
  const std::string& id = self->userId_;
  print("User " + id + " connected\n");
  co_await registerConnection(ws, wsMu, id, self);
  Error err;
  for (;;) {
    // An idle connection waits here, holding neither its input buffer nor
    // any reading state, until the client sends something.
    if (self->available() == 0 && self->buffered_.empty()) {
      self->in_.reset();
      self->inBegin_ = self->inEnd_ = 0;
      boost::system::error_code ec;
      co_await self->socket_.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    }
    err = co_await self->readAndEcho();
    if (err) break;
  }
  logLine("Eroror reading notification data form ws : " + err.text() + " ");
  print("user " + id + " Disconnected\n");
  co_await removeConnection(ws, wsMu, id);
  self->closeSocket();
}

asio::awaitable<Error> WsConnection::readAndEcho() {
  Notification notificationData;
  if (Error err = co_await readRecord(notificationData)) co_return err;
  const Notification copy = notificationData;
  (void)co_await writeRecordHere(copy);  // a failed echo is not looked at
  co_return Error{};
}

// ---------------------------------------------------------------- reading

asio::awaitable<Error> WsConnection::fill() {
  if (!in_) in_ = std::make_unique_for_overwrite<uint8_t[]>(kInputBuffer);
  if (inBegin_ > 0) {
    std::memmove(in_.get(), in_.get() + inBegin_, available());
    inEnd_ -= inBegin_;
    inBegin_ = 0;
  }
  if (!buffered_.empty()) {
    const size_t n = std::min(buffered_.size(), kInputBuffer - inEnd_);
    std::memcpy(in_.get() + inEnd_, buffered_.data(), n);
    inEnd_ += n;
    buffered_.erase(0, n);
    if (buffered_.empty()) buffered_.shrink_to_fit();
    co_return Error{};
  }
  boost::system::error_code ec;
  const size_t n = co_await socket_.async_read_some(
      asio::buffer(in_.get() + inEnd_, kInputBuffer - inEnd_), asio::redirect_error(asio::use_awaitable, ec));
  // A write that ran out of time shut the socket down and cancelled the read.
  if (ec == asio::error::eof || (ec == asio::error::operation_aborted && writeTimedOut_))
    co_return Error(ws::closeErrorText(ws::kCloseAbnormal, "unexpected EOF"));
  if (ec) co_return Error("read: " + ec.message());
  inEnd_ += n;
  co_return Error{};
}

asio::awaitable<Error> WsConnection::nextDataFrame() {
  for (;;) {
    ws::FrameHeader h;
    while (available() < 2 || !ws::parseFrameHeader(in_.get() + inBegin_, available(), h)) {
      if (Error e = co_await fill()) co_return e;
    }
    inBegin_ += h.size;

    const std::string violations = ws::frameViolations(h, !readFinal_);
    if (!violations.empty()) {
      (void)co_await sendControl(ws::kClose, ws::closePayload(ws::kCloseProtocolError, violations));
      co_return Error("websocket: " + violations);
    }
    if (h.length >> 63) co_return Error(kReadLimit);

    if (isControl(h.opcode)) {
      const size_t len = static_cast<size_t>(h.length);
      while (available() < len) {
        if (Error e = co_await fill()) co_return e;
      }
      uint8_t* p = in_.get() + inBegin_;
      ws::unmask(p, len, h.mask, 0);
      const std::string payload(reinterpret_cast<const char*>(p), len);
      inBegin_ += len;
      if (h.opcode == ws::kPing) {
        if (closeSent_) continue;
        bool passing = false;
        Error e = co_await sendControl(ws::kPong, payload, &passing);
        if (e && !passing) co_return e;
      } else if (h.opcode == ws::kClose) {
        ws::CloseInfo info = ws::parseClosePayload(payload);
        if (!info.violation.empty()) {
          (void)co_await sendControl(ws::kClose, ws::closePayload(ws::kCloseProtocolError, info.violation));
          co_return Error("websocket: " + info.violation);
        }
        (void)co_await sendControl(ws::kClose, ws::closePayload(info.code, ""));
        co_return Error(ws::closeErrorText(info.code, info.text));
      }
      continue;  // pongs are ignored
    }

    if (h.opcode != ws::kContinuation) messageLength_ = 0;
    readFinal_ = h.fin;
    if (messageLength_ > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - h.length)
      co_return Error(kReadLimit);
    messageLength_ += h.length;
    if (messageLength_ > settings_.readLimit) {
      (void)co_await sendControl(ws::kClose, ws::closePayload(ws::kCloseTooBig, ""));
      co_return Error(kReadLimit);
    }
    frameLeft_ = h.length;
    frameOffset_ = 0;
    std::memcpy(mask_, h.mask, 4);
    co_return Error{};
  }
}

asio::awaitable<Error> WsConnection::readRecord(Notification& out) {
  // Whatever is left of the previous message is dropped unread.
  while (frameLeft_ > 0 || !readFinal_) {
    if (frameLeft_ > 0) {
      if (available() == 0) {
        if (Error e = co_await fill()) co_return e;
      }
      const size_t n = static_cast<size_t>(std::min<uint64_t>(available(), frameLeft_));
      inBegin_ += n;
      frameLeft_ -= n;
      continue;
    }
    if (Error e = co_await nextDataFrame()) co_return e;
  }

  // The next data message.
  if (Error e = co_await nextDataFrame()) co_return e;
  // Message state lives only while a message is read, not on idle
  // connections.
  JsonScanner scanner;
  std::string message;
  for (;;) {
    while (frameLeft_ > 0) {
      if (available() == 0) {
        if (Error e = co_await fill()) co_return e;
      }
      const size_t n = static_cast<size_t>(std::min<uint64_t>(available(), frameLeft_));
      uint8_t* p = in_.get() + inBegin_;
      ws::unmask(p, n, mask_, frameOffset_);
      size_t used = 0;
      const auto st = scanner.feed(reinterpret_cast<const char*>(p), n, &used);
      if (st == JsonScanner::Status::Error) co_return Error(scanner.error());
      const size_t take = st == JsonScanner::Status::Done ? used : n;
      inBegin_ += take;
      frameLeft_ -= take;
      frameOffset_ += take;
      if (st == JsonScanner::Status::Done) {
        // Bytes of this piece behind the value are already unmasked; they
        // are dropped with the rest of the message.
        std::string_view value;
        if (message.empty()) {
          value = std::string_view(reinterpret_cast<const char*>(p), used);
        } else {
          message.append(reinterpret_cast<const char*>(p), used);
          value = message;
        }
        co_return decodeScannedNotification(value, out);
      }
      message.append(reinterpret_cast<const char*>(p), n);
    }
    if (readFinal_) {
      if (scanner.finish() != JsonScanner::Status::Done) co_return Error(scanner.error());
      co_return decodeScannedNotification(message, out);
    }
    if (Error e = co_await nextDataFrame()) co_return e;
  }
}

// ---------------------------------------------------------------- writing

asio::awaitable<Error> WsConnection::writeRecord(const Notification& record) {
  co_return co_await asio::co_spawn(socket_.get_executor(), writeRecordHere(record), asio::use_awaitable);
}

asio::awaitable<Error> WsConnection::writeRecordHere(const Notification& record) {
  const auto deadline = Clock::now() + settings_.writeTimeout;
  if (!co_await recordLock_.lock(deadline)) co_return Error("write: i/o timeout");
  StrandLockGuard guard(recordLock_);
  if (writeErr_) co_return writeErr_;
  out_.clear();
  Error enc = encodeNotification(record, out_);
  // A record that cannot be encoded still finishes the message it began: one
  // empty text frame.
  Error e = co_await writeMessage(ws::kText, enc ? std::string_view{} : std::string_view(out_), deadline);
  if (out_.capacity() > 4 * kOutputFrame) std::string().swap(out_);
  co_return enc ? enc : e;
}

asio::awaitable<Error> WsConnection::writeMessage(uint8_t opcode, std::string_view payload,
                                                  Clock::time_point deadline) {
  size_t offset = 0;
  do {
    const size_t n = std::min(kOutputFrame, payload.size() - offset);
    const bool fin = offset + n == payload.size();
    if (!co_await frameLock_.lock(deadline)) {
      std::lock_guard g(writeMu_);
      if (!writeErr_) writeErr_ = Error("write: i/o timeout");
      co_return writeErr_;
    }
    StrandLockGuard guard(frameLock_);
    if (writeErr_) co_return writeErr_;
    if (Error e = co_await sendFrame(offset == 0 ? opcode : static_cast<uint8_t>(ws::kContinuation), fin, payload.substr(offset, n), deadline)) {
      std::lock_guard g(writeMu_);
      writeErr_ = e;
      co_return e;
    }
    offset += n;
  } while (offset < payload.size());
  co_return Error{};
}

asio::awaitable<Error> WsConnection::sendControl(uint8_t opcode, std::string_view payload, bool* passing) {
  const auto deadline = Clock::now() + kControlDeadline;
  if (!co_await frameLock_.lock(deadline)) {
    if (passing) *passing = true;
    co_return Error(kWriteTimeout);
  }
  StrandLockGuard guard(frameLock_);
  if (writeErr_) co_return writeErr_;
  Error e = co_await sendFrame(opcode, true, payload, deadline);
  std::lock_guard g(writeMu_);
  if (e) {
    writeErr_ = e;
  } else if (opcode == ws::kClose) {
    closeSent_ = true;
    writeErr_ = Error(kCloseSent);
  }
  co_return e;
}

asio::awaitable<Error> WsConnection::sendFrame(uint8_t opcode, bool fin, std::string_view payload,
                                               Clock::time_point deadline) {
  uint8_t header[ws::kMaxFrameHeader];
  const size_t headerSize = ws::writeFrameHeader(header, opcode, fin, payload.size());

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
  writeTimedOut_ = false;
  if (!writeTimer_) writeTimer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
  writeTimer_->expires_at(deadline);
  writeTimer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    // Out of time: the write fails, and shutting the socket down makes the
    // reader fail too, so the connection ends.
    self->writeTimedOut_ = true;
    boost::system::error_code ignored;
    self->socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    self->socket_.cancel(ignored);
  });
  boost::system::error_code ec;
  co_await asio::async_write(socket_, rest, asio::redirect_error(asio::use_awaitable, ec));
  writeTimer_->cancel();
  if (writeTimedOut_) co_return Error("write: i/o timeout");
  if (ec) co_return Error("write: " + ec.message());
  co_return Error{};
}

WriteNow WsConnection::tryWriteRecordNow(const Notification& record, Error& err,
                                         std::function<void(Error)> onDone) {
  constexpr size_t kMaxFramesNow = 64;
  thread_local std::string encoded;
  encoded.clear();
  Error enc = encodeNotification(record, encoded);
  const std::string_view payload = enc ? std::string_view{} : std::string_view(encoded);
  const size_t frames = payload.empty() ? 1 : (payload.size() + kOutputFrame - 1) / kOutputFrame;
  if (frames > kMaxFramesNow) return WriteNow::Busy;  // long records take the strand's path

  std::unique_lock guard(writeMu_);
  if (recordLock_.lockedWithGuard() || frameLock_.lockedWithGuard()) return WriteNow::Busy;
  if (writeErr_) {
    err = writeErr_;
    return WriteNow::Done;
  }
  // Every frame of the record in one send.
  uint8_t headers[kMaxFramesNow][ws::kMaxFrameHeader];
  iovec iov[2 * kMaxFramesNow];
  size_t iovs = 0, total = 0;
  for (size_t f = 0; f < frames; ++f) {
    const size_t offset = f * kOutputFrame;
    const size_t n = std::min(kOutputFrame, payload.size() - offset);
    const size_t h = ws::writeFrameHeader(headers[f], static_cast<uint8_t>(f == 0 ? ws::kText : ws::kContinuation),
                                          f + 1 == frames, n);
    iov[iovs++] = {headers[f], h};
    if (n) iov[iovs++] = {const_cast<char*>(payload.data() + offset), n};
    total += h + n;
  }
  Error sendErr;
  size_t done = sendNow(socket_.native_handle(), iov, iovs, sendErr);
  if (sendErr) {
    writeErr_ = sendErr;
    err = enc ? enc : writeErr_;
    return WriteNow::Done;
  }
  if (done == total) {
    err = enc;
    return WriteNow::Done;
  }
  // The socket took part of it: the rest goes out on the strand, with both
  // locks held until it has.
  std::string rest;
  rest.reserve(total - done);
  for (size_t i = 0; i < iovs; ++i) {
    const size_t len = iov[i].iov_len;
    if (done >= len) {
      done -= len;
      continue;
    }
    rest.append(static_cast<const char*>(iov[i].iov_base) + done, len - done);
    done = 0;
  }
  recordLock_.takeWithGuard();
  frameLock_.takeWithGuard();
  guard.unlock();
  const auto deadline = Clock::now() + settings_.writeTimeout;
  asio::co_spawn(socket_.get_executor(),
                 finishRest(shared_from_this(), std::move(rest), deadline, std::move(enc), std::move(onDone)),
                 asio::detached);
  return WriteNow::Pending;
}

asio::awaitable<void> WsConnection::finishRest(std::shared_ptr<WsConnection> self, std::string rest,
                                               Clock::time_point deadline, Error enc,
                                               std::function<void(Error)> onDone) {
  std::vector<asio::const_buffer> buffers(1, asio::buffer(rest));
  Error e = co_await self->writeRest(std::move(buffers), deadline);
  if (e) {
    std::lock_guard g(self->writeMu_);
    if (!self->writeErr_) self->writeErr_ = e;
  }
  self->frameLock_.unlock();
  self->recordLock_.unlock();
  onDone(enc ? enc : e);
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

#include "websocket/ws_connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/console.h"
#include "base/json_scan.h"
#include "core/texts.h"

namespace nr {

namespace {

constexpr auto kControlDeadline = std::chrono::seconds(1);
// Times further away than this (ten years) count as never.
constexpr double kNeverSeconds = 10 * 365.25 * 86400;
// The echo buffer is given back after a record larger than this.
constexpr size_t kKeptOutput = 4 * WsConnection::kOutputFrame;

Error ioTimeout() { return Error(errc::write_timeout, std::string(text::kWriteIoTimeout)); }
Error closeSentError() { return Error(errc::close_sent, std::string(text::kCloseSent)); }

}  // namespace

// A task waiting for a write to finish, on the connection's loop.
struct WsConnection::Waiter {
  explicit Waiter(const LoopExecutor& ex) : timer(ex, Clock::time_point::max()) {}
  asio::steady_timer timer;
  bool finished = false;
  Error result;
  void finish(Error e) {
    finished = true;
    result = std::move(e);
    timer.cancel();
  }
  // Until finished or the deadline (then false).
  asio::awaitable<bool> wait(Clock::time_point deadline) {
    if (finished) co_return true;
    timer.expires_at(deadline);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return finished;
  }
};

// The queue entries of the records a thread queues for other loops'
// connections come back to that thread once their records have gone out,
// to be used again, with the room of their bytes: memory taken on one thread
// and given back on another costs an allocator lock on each, and the other
// loop's writer gives back every entry the delivering loop made. Entries
// that their home has no room for, and the bytes of a large record, are
// given back to the allocator on the writer's thread, as before.
struct WsConnection::EntryHome {
  static constexpr size_t kKept = 512;          // entries waiting to come back, at most
  static constexpr size_t kKeptBytes = 2048;    // an entry keeps at most this room for bytes

  std::mutex mu;
  std::list<Outgoing> returned;  // under mu
  size_t returnedCount = 0;      // under mu
  bool alive = true;             // under mu: false once its thread has ended
  std::list<Outgoing> free;      // its own thread's only

  // The calling thread's home.
  static EntryHome& mine() {
    struct Slot {
      EntryHome* home = adopt();
      ~Slot() { home->leave(); }
    };
    thread_local Slot slot;
    return *slot.home;
  }

  // A list of one entry for a record this thread queues: a kept one if
  // there is one, else a new one.
  static std::list<Outgoing> take() {
    EntryHome& h = mine();
    std::list<Outgoing> one;
    if (h.free.empty()) {
      std::lock_guard g(h.mu);
      h.free.splice(h.free.end(), h.returned);
      h.returnedCount = 0;
    }
    if (h.free.empty()) {
      one.emplace_back().home = &h;
    } else {
      one.splice(one.end(), h.free, h.free.begin());
    }
    return one;
  }

  // The entries of finished records: each goes back to its home, if it has
  // one with room, emptied; the others are given back here.
  static void giveBack(std::list<Outgoing>& done) {
    while (!done.empty()) {
      EntryHome* h = done.front().home;
      size_t n = 0;
      auto end = done.begin();
      for (; end != done.end() && end->home == h; ++end, ++n)
        if (h) empty(*end);
      std::list<Outgoing> run;  // freed here unless its home takes it
      run.splice(run.end(), done, done.begin(), end);
      if (!h) continue;
      std::lock_guard g(h->mu);
      if (!h->alive || h->returnedCount + n > kKept) continue;
      h->returned.splice(h->returned.end(), run);
      h->returnedCount += n;
    }
  }

 private:
  static void empty(Outgoing& o) {
    if (o.bytes.capacity() > kKeptBytes) std::string().swap(o.bytes);
    else o.bytes.clear();
    o.shared.reset();
    o.done = nullptr;
    o.waiter.reset();
    o.queued = 0;
    o.kind = Outgoing::Record;
  }

  // Homes outlive their threads (an entry may still be on its way back):
  // one that a thread has left serves the next thread that needs one.
  static std::mutex& homesMu() {
    static std::mutex mu;
    return mu;
  }
  static std::vector<EntryHome*>& vacant() {
    static auto* homes = new std::vector<EntryHome*>;
    return *homes;
  }
  static EntryHome* adopt() {
    std::lock_guard g(homesMu());
    if (vacant().empty()) return new EntryHome;
    EntryHome* h = vacant().back();
    vacant().pop_back();
    std::lock_guard hg(h->mu);
    h->alive = true;
    return h;
  }
  void leave() {
    std::list<Outgoing> gone;
    {
      std::lock_guard g(mu);
      alive = false;
      gone.splice(gone.end(), returned);
      returnedCount = 0;
    }
    gone.splice(gone.end(), free);
    gone.clear();
    std::lock_guard g(homesMu());
    vacant().push_back(this);
  }
};

size_t WsConnection::sendNow(iovec* iov, size_t count, Error& err) {
  int errNo = 0;
  const size_t sent = stream_.sendNow(iov, count, errNo);
  if (errNo) err = Error(errc::write_failed, std::string("write: ") + std::strerror(errNo));
  return sent;
}

// The writers that deliveries from other threads woke on one loop, taken
// together by one handler: a loop turn that hands records to many
// connections of another loop wakes that loop once, not once per connection.
//
// It also holds the loop's cork: records delivered on a connection's own
// loop while its writer is idle wait there, framed, until the handler that
// delivered them has ended, and then go out with one send per connection.
// A read that brings many calls for a few users writes each user's records
// together. Only the loop's thread touches the cork.
class WriterWakeups : public asio::execution_context::service {
 public:
  using key_type = WriterWakeups;
  static inline asio::execution_context::id id;
  explicit WriterWakeups(asio::execution_context& ctx) : service(ctx) {}

  // From any thread: the connection's writer runs with the loop's next pass
  // over the woken ones; true when the caller must post that pass.
  bool add(std::shared_ptr<WsConnection> conn) {
    std::lock_guard g(mu_);
    woken_.push_back(std::move(conn));
    return woken_.size() == 1;
  }
  // On the loop (one thread runs it, so each connection's writer is alone).
  void run() {
    {
      std::lock_guard g(mu_);
      std::swap(woken_, running_);
    }
    for (const auto& conn : running_) conn->flushQueued();
    running_.clear();
  }

  // On the loop: the cork.
  WsConnection::Cork& cork() { return cork_; }
  // On the loop: the cork is sent once the running handler has ended (one
  // pass posted while the cork holds anything).
  void passLater() {
    if (corkPosted_) return;
    corkPosted_ = true;
    asio::post(static_cast<asio::io_context&>(context()), [this] {
      corkPosted_ = false;
      flushCork();
    });
  }
  // Sends what the cork holds, each connection's records with as few
  // sends as the socket allows.
  void flushCork() {
    if (cork_.entries.empty()) return;
    std::swap(cork_, flushing_);
    for (auto& [conn, first] : flushing_.heads) {
      if (conn->corkPlacing_) conn->recork(flushing_, first);
      else conn->sendCorked(flushing_, first);
    }
    if (!cork_.entries.empty()) passLater();
    flushing_.heads.clear();
    flushing_.entries.clear();
    flushing_.bytes.clear();
    if (flushing_.bytes.capacity() > WsConnection::kCorkBytes) std::string().swap(flushing_.bytes);
  }

 private:
  void shutdown() override {
    {
      std::lock_guard g(mu_);
      woken_.clear();
    }
    cork_ = {};
    flushing_ = {};
  }
  std::mutex mu_;
  std::vector<std::shared_ptr<WsConnection>> woken_;
  std::vector<std::shared_ptr<WsConnection>> running_;  // kept, with its room, between passes
  WsConnection::Cork cork_, flushing_;
  bool corkPosted_ = false;
};

WsConnection::WsConnection(Stream stream, std::string userId, std::string buffered, const WsContext& context)
    : stream_(std::move(stream)),
      userId_(std::move(userId)),
      context_(context),
      wakeups_(&asio::use_service<WriterWakeups>(stream_.get_executor().context())),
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
  co_await joinRegistry(self->context_.registry, self->context_.registryLock, self->userId_, self);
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
    if (!woken && self->available() == 0 && !self->shutDown_ && !self->stream_.hasInput()) {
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

namespace {

// Memory of exactly the size asked for. The wait of an idle connection is
// what it holds longest; from the thread's recycled blocks it would take
// whichever block is free, often one of an accept's or a read's size. A
// handler bound to std::allocator would not do: Boost.Asio sends that one
// to the recycled blocks too.
template <typename T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <typename U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, size_t) noexcept { ::operator delete(p); }
  template <typename U>
  bool operator==(const ExactAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace

void WsConnection::waitForInput() {
  in_.reset();
  inBegin_ = inEnd_ = 0;
  // Whatever ends the wait (bytes, the end of the stream, a shut-down
  // socket, an error) is for the reader to find.
  stream_.socket().async_wait(
      Socket::wait_read,
      asio::bind_allocator(ExactAllocator<void>(), [self = shared_from_this()](const boost::system::error_code&) {
        asio::co_spawn(self->executor(), readUntilIdle(self, true), asio::detached);
      }));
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
  // One of several connections of the user leaves alone; the only one
  // takes whatever the registry holds under its id with it.
  if (context_.registry.perUser() > 0) co_await leaveRegistry(context_.registry, context_.registryLock, userId_, this);
  else co_await removeConnection(context_.registry, context_.registryLock, userId_);
  // Out of the registry, no delivery can reach the connection any more.
  // Whatever still waits to be written fails, and reaches its delivery as a
  // failed write; only this loop writes to the socket, so it may be closed
  // under the writer.
  keepWriteError(Error(errc::write_failed, std::string(text::kConnectionClosed)));
  closeSocket();
  co_await writerDone();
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
  // A token good for longer than any process lives (a year 9999 `exp`, a
  // huge number) never runs out here; the clock's arithmetic would overflow.
  if (!(left < kNeverSeconds)) return;
  expiry_ = std::make_unique<asio::steady_timer>(executor());
  expiry_->expires_after(std::chrono::milliseconds(static_cast<int64_t>(std::max(0.0, left) * 1000)));
  expiry_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    // Records that have not gone out a second after the token's end fail
    // (and are logged as failed writes), and the connection is shut down.
    asio::co_spawn(self->executor(), closeForPolicy(self, text::kTokenExpired, Count::WsClosedExpired), asio::detached);
  });
}

void WsConnection::evict() {
  asio::co_spawn(executor(), closeForPolicy(shared_from_this(), text::kTooManyForUser, Count::WsClosedTooMany),
                 asio::detached);
}

asio::awaitable<void> WsConnection::closeForPolicy(std::shared_ptr<WsConnection> self, std::string_view reason, Count why) {
  if (self->endReason_ == Count::kNumber) self->endReason_ = why;
  // The timer of the token's end serves for the wait; whatever it was set
  // for before gives way.
  if (self->expiry_) self->expiry_->cancel();
  else self->expiry_ = std::make_unique<asio::steady_timer>(self->executor());
  auto waiter = std::make_shared<Waiter>(self->executor());
  self->queueClose(websocket::kClosePolicy, reason, waiter);
  const bool sent = co_await waiter->wait(Clock::now() + kControlDeadline);
  if (sent && !waiter->result) {
    self->expiry_->expires_after(kControlDeadline);
    boost::system::error_code ec;
    co_await self->expiry_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
  self->shutdownSocket(why);
}

void WsConnection::requestDrain() {
  // A close frame behind the records already queued; the connection ends
  // when the client answers it (or when the server stops).
  if (endReason_ == Count::kNumber) endReason_ = Count::WsClosedShutdown;
  queueClose(websocket::kCloseGoingAway, text::kServerGoingAway, nullptr);
}

// Echoes of records that came in one read go out together: each is framed
// into out_ behind the ones before it, and they are sent as one when no
// more input is here (or before the reader waits for input, or answers a
// control frame, or ends). A record of several frames goes alone, after
// them.
asio::awaitable<Error> WsConnection::readAndEcho() {
  Notification notificationData;
  // Whatever is left of the previous message is dropped unread.
  reader_.skipMessage();
  websocket::MessageReader::Event ev = nextEvent();
  Error err;
  if (!readRecordNow(notificationData, ev, err)) err = co_await readRecord(notificationData, ev);
  if (err) {
    if (echoesGathered_) co_await flushEchoes();
    co_return err;
  }
  constexpr size_t kRoom = 4;  // a frame header for up to kOutputFrame bytes
  static_assert(kOutputFrame <= 65535);
  const size_t at = out_.size();
  out_.append(kRoom, '\0');
  // A record that cannot be encoded still finishes the message it began:
  // one empty text frame. A failed echo is not looked at.
  if (encodeNotification(notificationData, out_)) out_.resize(at + kRoom);
  const size_t size = out_.size() - at - kRoom;
  if (size > kOutputFrame) {
    if (echoesGathered_) co_await flushEchoes(at);
    if (!co_await writeOnLoop(std::string_view(out_).substr(kRoom))) context_.counters.add(Count::Echoes);
    out_.clear();
  } else {
    uint8_t header[websocket::kMaxFrameHeader];
    const size_t h = websocket::writeFrameHeader(header, websocket::kText, true, size);
    if (h < kRoom) std::memmove(out_.data() + at + h, out_.data() + at + kRoom, size);
    std::memcpy(out_.data() + at, header, h);
    out_.resize(at + h + size);
    ++echoesGathered_;
    if (available() == 0 || echoesGathered_ >= kMaxGatheredEchoes || out_.size() >= kKeptOutput)
      co_await flushEchoes();
  }
  if (out_.empty() && out_.capacity() > kKeptOutput) std::string().swap(out_);
  co_return Error{};
}

asio::awaitable<void> WsConnection::flushEchoes(size_t bytes) {
  const uint16_t echoes = std::exchange(echoesGathered_, uint16_t{0});
  if (echoes == 0) co_return;
  bytes = std::min(bytes, out_.size());
  const Error err = co_await writeOnLoop(std::string_view(out_.data(), bytes), true);
  out_.erase(0, bytes);
  if (!err) context_.counters.add(Count::Echoes, echoes);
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
  auto gone = [] { return Error(errc::peer_closed, websocket::closeErrorText(websocket::kCloseAbnormal, text::kUnexpectedEof)); };
  if (shutDown_) co_return gone();
  if (echoesGathered_) co_await flushEchoes();  // before the wait for more input
  boost::system::error_code ec;
  const size_t n = co_await stream_.async_read_some(
      asio::buffer(in_.get() + inEnd_, inCapacity_ - inEnd_), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof || shutDown_) co_return gone();
  if (ec) co_return Error(errc::read_failed, "read: " + ec.message());
  inEnd_ += static_cast<uint32_t>(n);
  co_return Error{};
}

namespace {

Error badRecord(Error e) { return e ? Error(errc::bad_record, e.text()) : Error{}; }

}  // namespace

websocket::MessageReader::Event WsConnection::nextEvent() {
  size_t used = 0;
  websocket::MessageReader::Event ev = reader_.feed(in_.get() + inBegin_, available(), used);
  inBegin_ += static_cast<uint32_t>(used);
  return ev;
}

// A piece of the message (a Data event): the record is the first JSON value
// in the message. True once the value or the message has ended, with the
// record's outcome in `err`; false while more pieces are to come (they
// gather in `message`).
bool WsConnection::takePiece(JsonScanner& scanner, std::string& message, const websocket::MessageReader::Event& ev,
                             Notification& out, Error& err) {
  size_t scanned = 0;
  const auto st = scanner.feed(ev.payload.data(), ev.payload.size(), &scanned);
  std::string_view value = ev.payload;
  if (st == JsonScanner::Status::Error) {
    err = Error(errc::bad_record, scanner.error());
    return true;
  }
  if (st == JsonScanner::Status::Done) {
    reader_.skipMessage();
    value = value.substr(0, scanned);
  } else if (!ev.last) {
    message.append(ev.payload);
    return false;
  } else if (scanner.finish() != JsonScanner::Status::Done) {
    err = Error(errc::bad_record, scanner.error());
    return true;
  }
  if (!message.empty()) value = message.append(value);
  err = badRecord(decodeScannedNotification(value, out));
  return true;
}

// Most records come whole in one frame that has already been read: when
// the reader's first event is such a message, the record is read here, with
// no coroutine frame to make. Anything else (more to read, a control frame,
// a message in pieces) is left to readRecord, which goes on from `ev`.
bool WsConnection::readRecordNow(Notification& out, const websocket::MessageReader::Event& ev, Error& err) {
  if (ev.kind != websocket::MessageReader::Kind::Data || !ev.last) return false;
  JsonScanner scanner;
  std::string message;
  return takePiece(scanner, message, ev, out, err);  // the last piece: always an outcome
}

asio::awaitable<Error> WsConnection::readRecord(Notification& out, websocket::MessageReader::Event& ev) {
  using Kind = websocket::MessageReader::Kind;
  JsonScanner scanner;
  std::string message;
  for (;; ev = nextEvent()) {
    if (ev.kind == Kind::NeedMore) {
      if (Error e = co_await fill()) co_return e;
      continue;
    }
    if (ev.kind == Kind::Pong) continue;
    if (ev.kind != Kind::Data) {
      // Whatever the reader answers (a pong, a close) goes behind the
      // echoes of the records before it.
      if (echoesGathered_) co_await flushEchoes();
      if (Error e = co_await answerEvent(ev)) co_return e;
      continue;
    }
    if (Error err; takePiece(scanner, message, ev, out, err)) co_return err;
  }
}

// A ping is answered and reading goes on (no error); a violation, a message
// over the limit and a close are answered and end the connection (the error
// says how). Kept out of readRecord to keep that coroutine's frame small:
// Boost.Asio recycles frames only up to about 1 KiB, and with these answers
// inside, every record read took a fresh frame from malloc.
asio::awaitable<Error> WsConnection::answerEvent(const websocket::MessageReader::Event& ev) {
  using Kind = websocket::MessageReader::Kind;
  switch (ev.kind) {
    case Kind::Violation:
      (void)co_await sendControl(websocket::kClose, websocket::closePayload(websocket::kCloseProtocolError, ev.text));
      co_return Error(errc::protocol_violation, "websocket: " + ev.text);
    case Kind::TooBig:
      if (ev.sendClose) (void)co_await sendControl(websocket::kClose, websocket::closePayload(websocket::kCloseTooBig, ""));
      co_return Error(errc::read_limit, std::string(text::kReadLimit));
    case Kind::Ping: {
      if (closeSent_) co_return Error{};
      Error e = co_await sendControl(websocket::kPong, ev.payload);
      co_return e && !e.is(errc::control_deadline) ? std::move(e) : Error{};
    }
    case Kind::Close:
      if (!ev.close.violation.empty()) {
        (void)co_await sendControl(websocket::kClose, websocket::closePayload(websocket::kCloseProtocolError, ev.close.violation));
        co_return Error(errc::protocol_violation, "websocket: " + ev.close.violation);
      }
      (void)co_await sendControl(websocket::kClose, websocket::closePayload(ev.close.code, ""));
      co_return Error(errc::peer_closed, websocket::closeErrorText(ev.close.code, ev.close.text));
    case Kind::Data:
    case Kind::NeedMore:
    case Kind::Pong:
      break;
  }
  co_return Error{};
}

// ---------------------------------------------------------------- writing
//
// One queue and one writer per connection. A record is written at once, with
// one non-blocking send, when nothing else is being written or waits; else it
// joins the queue, which the writer task empties on the connection's loop
// in order. Control frames (pong, close reply) pass between the frames of the
// record being written; a close for a drain or a token's end waits behind
// every record queued before it. Every record's outcome (delivered, or the
// error that kept it from the socket) reaches its Done exactly once.

namespace {

constexpr size_t kMaxFramesNow = 64;

// Frames gathered for one send: each frame's header here, its payload slice
// pointed at where it lies.
struct GatherList {
  uint8_t headers[kMaxFramesNow][websocket::kMaxFrameHeader];
  iovec iov[2 * kMaxFramesNow];
  size_t iovs = 0;
  size_t frames = 0;
  size_t total = 0;

  // Adds the frame of `payload` that starts at `offset` (kOutputFrame bytes
  // at most, FIN on the message's last); returns where the next one starts.
  size_t addFrame(uint8_t op, std::string_view payload, size_t offset) {
    const size_t n = std::min(WsConnection::kOutputFrame, payload.size() - offset);
    const bool fin = offset + n == payload.size();
    const size_t h = websocket::writeFrameHeader(headers[frames], op, fin, n);
    iov[iovs++] = {headers[frames++], h};
    if (n) iov[iovs++] = {const_cast<char*>(payload.data() + offset), n};
    total += h + n;
    return offset + n;
  }
};

// The bytes of the buffers, one after the other.
std::string joined(const std::vector<asio::const_buffer>& buffers) {
  std::string bytes;
  size_t n = 0;
  for (const asio::const_buffer& b : buffers) n += b.size();
  bytes.reserve(n);
  for (const asio::const_buffer& b : buffers) bytes.append(static_cast<const char*>(b.data()), b.size());
  return bytes;
}

// The frames of one batch of a record: up to kMaxFramesNow frames of
// kOutputFrame payload bytes, headers and payload gathered for one send.
struct FrameBatch : GatherList {
  size_t payloadEnd = 0;  // where the next batch starts

  // first: this batch begins the message (opcode), else it continues it.
  FrameBatch(uint8_t opcode, bool first, std::string_view payload, size_t from) {
    size_t offset = from;
    do {
      offset = addFrame(first && frames == 0 ? opcode : static_cast<uint8_t>(websocket::kContinuation), payload, offset);
    } while (offset < payload.size() && frames < kMaxFramesNow);
    payloadEnd = offset;
  }
  // The bytes after the first `sent`, as buffers into the batch, or copied.
  std::vector<asio::const_buffer> buffersAfter(size_t sent) const {
    std::vector<asio::const_buffer> rest;
    for (size_t i = 0; i < iovs; ++i) {
      const size_t len = iov[i].iov_len;
      if (sent >= len) {
        sent -= len;
        continue;
      }
      rest.push_back(asio::buffer(static_cast<const char*>(iov[i].iov_base) + sent, len - sent));
      sent = 0;
    }
    return rest;
  }
  std::string restAfter(size_t sent) const { return joined(buffersAfter(sent)); }
};

size_t framesOf(size_t payloadSize) {
  return payloadSize == 0 ? 1 : (payloadSize + WsConnection::kOutputFrame - 1) / WsConnection::kOutputFrame;
}

// Several whole records, each a text message of one or more frames, gathered
// for one send: kMaxFramesNow frames at most in all.
struct Gathered : GatherList {
  size_t records = 0;
  size_t end[kMaxFramesNow];        // the bytes up to the end of each record
  size_t firstIov[kMaxFramesNow];   // each record's first buffer

  void add(std::string_view payload) {
    firstIov[records] = iovs;
    size_t offset = 0;
    do {
      offset = addFrame(offset == 0 ? static_cast<uint8_t>(websocket::kText) : static_cast<uint8_t>(websocket::kContinuation),
                        payload, offset);
    } while (offset < payload.size());
    end[records++] = total;
  }
  // What is left of record r once the first `sent` bytes have gone.
  std::vector<asio::const_buffer> restOf(size_t r, size_t sent) const {
    std::vector<asio::const_buffer> rest;
    size_t at = r == 0 ? 0 : end[r - 1];
    const size_t last = r + 1 < records ? firstIov[r + 1] : iovs;
    for (size_t i = firstIov[r]; i < last; ++i) {
      const size_t len = iov[i].iov_len;
      const size_t skip = sent > at ? std::min(len, sent - at) : 0;
      if (skip < len) rest.push_back(asio::buffer(static_cast<const char*>(iov[i].iov_base) + skip, len - skip));
      at += len;
    }
    return rest;
  }
};

}  // namespace

void WsConnection::keepWriteError(const Error& e) {
  std::lock_guard g(writeMu_);
  if (!writeErr_) writeErr_ = e;
}

std::string WsConnection::sendRecordNow(std::string_view payload, bool framed, Error& err) {
  if (framed) {
    iovec iov{const_cast<char*>(payload.data()), payload.size()};
    const size_t sent = sendNow(&iov, 1, err);
    if (err) writeErr_ = err;
    return err ? std::string() : std::string(payload.substr(sent));
  }
  FrameBatch batch(websocket::kText, true, payload, 0);
  const size_t sent = sendNow(batch.iov, batch.iovs, err);
  if (err) {
    writeErr_ = err;
    return {};
  }
  return sent == batch.total ? std::string() : batch.restAfter(sent);
}

bool WsConnection::wakeLocked() {
  if (writing_) return false;
  writing_ = true;
  return true;
}

void WsConnection::writerIdleLocked() {
  writing_ = false;
  if (writerIdle_) writerIdle_->finish({});
}

void WsConnection::passWriterOn(std::unique_lock<std::mutex>& guard) {
  // Whatever came meanwhile is the writer task's.
  const bool start = !queue_.empty() || control_;
  if (!start) writerIdleLocked();
  guard.unlock();
  if (start) startWriter();
}

void WsConnection::startWriter() {
  if (onOwnLoop()) {
    asio::post(executor(), [self = shared_from_this()] { self->flushQueued(); });
    return;
  }
  if (wakeups_->add(shared_from_this()))
    asio::post(executor(), [wakeups = wakeups_] { wakeups->run(); });
}

// The writer's common case needs no task: whole records, written with
// non-blocking sends while the socket takes them whole. What needs waiting
// is left at the front of the queue for the writer task.
void WsConnection::flushQueued() {
  if (!sendWholeRecords()) asio::co_spawn(executor(), runWriter(shared_from_this()), asio::detached);
}

bool WsConnection::sendWholeRecords() {
  for (;;) {
    std::list<Outgoing> batch;
    {
      std::lock_guard g(writeMu_);
      if (queue_.empty() && !control_) {
        writerIdleLocked();
        return true;
      }
      if (control_ || writeErr_ || queue_.front().kind != Outgoing::Record || Clock::now() >= queue_.front().deadline)
        return false;
      const auto end = wholeRecordsAtFront();
      if (end == queue_.begin()) return false;
      batch.splice(batch.end(), queue_, queue_.begin(), end);
    }
    Gathered g;
    for (const Outgoing& o : batch) g.add(o.view());
    Error err;
    const size_t sent = sendNow(g.iov, g.iovs, err);
    size_t r = 0;
    auto it = batch.begin();
    for (; !err && r < g.records && sent >= g.end[r]; ++r) ++it;
    finishRecords(batch.begin(), it, Error{});
    if (r == g.records || err) {
      // The first failure stays (finishRecords keeps it); what is queued
      // behind fails in the writer task.
      finishRecords(it, batch.end(), err);
      EntryHome::giveBack(batch);
      continue;
    }
    // The socket took part of record r: its rest goes first, then the
    // records behind it.
    it->bytes = joined(g.restOf(r, sent));
    it->shared.reset();
    it->kind = Outgoing::Framed;
    {
      std::lock_guard guard(writeMu_);
      queue_.splice(queue_.begin(), batch, it, batch.end());
    }
    EntryHome::giveBack(batch);
    return false;
  }
}

// Deliveries call these from any thread with the user's registry lock held.
// Only the connection's own event loop writes to its socket: a delivery from
// another thread is queued and wakes the writer task (one wake-up until the
// queue is empty again). On the own loop a record goes out at once, with one
// non-blocking send, when nothing is being written or waits. Records take
// their place in the order the deliveries reach writeMu_, which they do
// under the registry lock: in the order of the deliveries.
void WsConnection::write(std::string_view payload, Done done) {
  std::unique_lock guard(writeMu_);
  Outgoing item;
  Error err;
  if (sentOrRefused(payload, onOwnLoop(), false, item, err)) {
    guard.unlock();
    done(std::move(err));
    return;
  }
  queueDelivery(guard, std::move(item), done);
}

Connection::Placement WsConnection::place(const Payload& payload, Done& done, Error& err) {
  std::unique_lock guard(writeMu_);
  if (refusalLocked(err)) return Placement::Refused;
  if (onOwnLoop()) {
    if (mayWriteNow(payload.view().size())) {
      // The writer's part is this thread's until sendPlaced() has sent (or
      // the cork has).
      writing_ = true;
      corkPlacing_ = true;
      return Placement::SendHere;
    }
    // Behind records of this connection in the cork, with nothing queued
    // between them.
    if (corkLast_ && queue_.empty() && !control_ && payload.view().size() <= kCorkRecord) {
      corkPlacing_ = true;
      return Placement::SendHere;
    }
  }
  std::list<Outgoing> entry = EntryHome::take();
  Outgoing& item = entry.front();
  payload.keep(item.bytes, item.shared);
  item.deadline = Clock::now() + context_.settings.writeTimeout;
  if (!admit(item)) {
    guard.unlock();
    EntryHome::giveBack(entry);
    cutSlowConsumer();
    err = Error(errc::write_failed, std::string(text::kSendQueueFull));
    return Placement::Refused;
  }
  item.done = std::move(done);
  enqueue(guard, std::move(entry));
  return Placement::Queued;
}

void WsConnection::sendPlaced(std::string_view payload, Done done) {
  corkPlacing_ = false;
  if (corkLast_ || payload.size() <= kCorkRecord) return cork(payload, std::move(done));
  FrameBatch batch(websocket::kText, true, payload, 0);
  Error err;
  const size_t sent = sendNow(batch.iov, batch.iovs, err);
  std::unique_lock guard(writeMu_);
  bool refused = false;
  if (!err && sent < batch.total) {
    // The rest goes before anything queued meanwhile, if it may wait.
    Outgoing item;
    item.bytes = batch.restAfter(sent);
    item.kind = Outgoing::Framed;
    item.deadline = Clock::now() + context_.settings.writeTimeout;
    if (!admit(item)) {
      refused = true;
    } else {
      item.done = std::move(done);
      queue_.push_front(std::move(item));
    }
  }
  if (err && !writeErr_) writeErr_ = err;
  passWriterOn(guard);
  if (refused) return slowConsumer(std::move(done));
  if (done) done(std::move(err));
}

void WsConnection::chainCorked(Cork& c, uint32_t begin, Done done) {
  const auto index = static_cast<uint32_t>(c.entries.size());
  c.entries.push_back(Cork::Entry{begin, static_cast<uint32_t>(c.bytes.size()), Cork::kNone, std::move(done)});
  if (corkLast_) c.entries[corkLast_ - 1].next = index;
  else c.heads.emplace_back(shared_from_this(), index);
  corkLast_ = static_cast<uint16_t>(index + 1);
}

void WsConnection::cork(std::string_view payload, Done done) {
  Cork& c = wakeups_->cork();
  const auto begin = static_cast<uint32_t>(c.bytes.size());
  FrameBatch batch(websocket::kText, true, payload, 0);
  for (size_t i = 0; i < batch.iovs; ++i) c.bytes.append(static_cast<const char*>(batch.iov[i].iov_base), batch.iov[i].iov_len);
  chainCorked(c, begin, std::move(done));
  if (c.bytes.size() >= kCorkBytes || c.entries.size() >= kCorkEntries) wakeups_->flushCork();
  else wakeups_->passLater();
}

void WsConnection::recork(Cork& from, uint32_t i) {
  Cork& c = wakeups_->cork();
  corkLast_ = 0;
  for (; i != Cork::kNone; i = from.entries[i].next) {
    const auto begin = static_cast<uint32_t>(c.bytes.size());
    c.bytes.append(from.bytes, from.entries[i].begin, from.entries[i].end - from.entries[i].begin);
    chainCorked(c, begin, std::move(from.entries[i].done));
  }
}

void WsConnection::sendCorked(Cork& c, uint32_t i) {
  corkLast_ = 0;
  const auto length = [&c](uint32_t k) { return size_t{c.entries[k].end - c.entries[k].begin}; };
  Error err;
  size_t taken = 0;  // of entry i, when the socket took part of it
  while (i != Cork::kNone) {
    constexpr size_t kIovs = 64;
    iovec iov[kIovs];
    size_t n = 0;
    uint32_t j = i;
    for (; j != Cork::kNone && n < kIovs; j = c.entries[j].next)
      iov[n++] = {c.bytes.data() + c.entries[j].begin, length(j)};
    size_t sent = sendNow(iov, n, err);
    if (err) break;
    for (; i != j && sent >= length(i); i = c.entries[i].next) {
      sent -= length(i);
      c.entries[i].done(Error{});
    }
    if (i != j) {
      taken = sent;
      break;
    }
  }
  // What the socket did not take goes first in the queue, before anything
  // queued meanwhile, each record's rest as its wire bytes.
  bool refused = false;
  std::unique_lock guard(writeMu_);
  if (err && !writeErr_) writeErr_ = err;
  if (!err && i != Cork::kNone) {
    std::list<Outgoing> rest;
    const auto deadline = Clock::now() + context_.settings.writeTimeout;
    for (uint32_t k = i; k != Cork::kNone && !refused; k = c.entries[k].next) {
      Outgoing& item = rest.emplace_back();
      const size_t skip = k == i ? taken : 0;
      item.bytes.assign(c.bytes.data() + c.entries[k].begin + skip, length(k) - skip);
      item.kind = Outgoing::Framed;
      item.deadline = deadline;
      if (!admit(item)) {
        rest.pop_back();
        refused = true;
        i = k;  // this one and those behind it fail
        break;
      }
      item.done = std::move(c.entries[k].done);
    }
    queue_.splice(queue_.begin(), rest);
  }
  passWriterOn(guard);
  if (refused) {
    cutSlowConsumer();
    err = Error(errc::write_failed, std::string(text::kSendQueueFull));
  }
  if (err)
    for (uint32_t k = i; k != Cork::kNone; k = c.entries[k].next) c.entries[k].done(err);
}

void WsConnection::queueDelivery(std::unique_lock<std::mutex>& guard, Outgoing item, Done& done) {
  // It waits (all of it, or the rest of it), if it may.
  if (!admit(item)) {
    guard.unlock();
    slowConsumer(std::move(done));
    return;
  }
  item.done = std::move(done);
  enqueue(guard, std::move(item));
}

// A connection whose write failed, or whose close is queued, takes nothing more.
bool WsConnection::refusalLocked(Error& err) const {
  if (!writeErr_ && !closeQueued_) return false;
  err = writeErr_ ? writeErr_ : closeSentError();
  return true;
}

bool WsConnection::mayWriteNow(size_t payloadSize) const {
  return idleLocked() && framesOf(payloadSize) <= kMaxFramesNow;
}

bool WsConnection::sentOrRefused(std::string_view payload, bool now, bool framed, Outgoing& item, Error& err) {
  if (refusalLocked(err)) return true;
  if (now && (framed ? idleLocked() : mayWriteNow(payload.size()))) {
    std::string rest = sendRecordNow(payload, framed, err);
    if (err || rest.empty()) return true;
    item.bytes = std::move(rest);  // the socket took part of it
    item.kind = Outgoing::Framed;
  } else {
    item.bytes.assign(payload);
    if (framed) item.kind = Outgoing::Framed;
  }
  item.deadline = Clock::now() + context_.settings.writeTimeout;
  return false;
}

void WsConnection::enqueue(std::unique_lock<std::mutex>& guard, Outgoing item) {
  std::list<Outgoing> one;
  one.push_back(std::move(item));
  enqueue(guard, std::move(one));
}

void WsConnection::enqueue(std::unique_lock<std::mutex>& guard, std::list<Outgoing> entries) {
  queue_.splice(queue_.end(), entries);
  const bool start = wakeLocked();
  guard.unlock();
  if (start) startWriter();
}

// All connections' queues together stay within their bound. A record larger
// than the connection's bound may wait alone: large deliveries to a client
// that reads still go out.
bool WsConnection::admit(Outgoing& item) {
  const WsSettings& s = context_.settings;
  if (s.sendQueueBytes == 0) return true;
  const size_t n = item.view().size();
  if (queuedBytes_ != 0 && queuedBytes_ + n > s.sendQueueBytes) return false;
  if (!context_.queued.take(n, s.sendQueueTotalBytes)) return false;
  item.queued = n;
  queuedBytes_ += n;
  return true;
}

uint64_t SendQueueTotal::nextId() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

SendQueueTotal::Local& SendQueueTotal::local() {
  thread_local Local mine;
  // A thread that served another server before (tests run several in one
  // process): the room it held there is of no use here.
  if (mine.owner != id_) mine = Local{id_, 0};
  return mine;
}

bool SendQueueTotal::take(uint64_t n, uint64_t bound) {
  Local& mine = local();
  if (n <= mine.room) {
    mine.room -= n;
    return true;
  }
  const uint64_t more = (n - mine.room + kSlice - 1) / kSlice * kSlice;
  if (taken_.fetch_add(more, std::memory_order_relaxed) + more > bound) {
    taken_.fetch_sub(more, std::memory_order_relaxed);
    return false;
  }
  mine.room += more - n;
  return true;
}

void SendQueueTotal::giveBack(uint64_t n) {
  Local& mine = local();
  mine.room += n;
  if (mine.room > 2 * kSlice) {
    taken_.fetch_sub(mine.room - kSlice, std::memory_order_relaxed);
    mine.room = kSlice;
  }
}

void WsConnection::slowConsumer(Done done) {
  cutSlowConsumer();
  done(Error(errc::write_failed, std::string(text::kSendQueueFull)));
}

void WsConnection::cutSlowConsumer() {
  // The delivery fails as a write would, and the connection ends as after a
  // write out of time; shutting down is for the connection's own thread.
  keepWriteError(Error(errc::write_failed, std::string(text::kSendQueueFull)));
  asio::post(stream_.socket().get_executor(), [self = shared_from_this()] { self->shutdownSocket(Count::WsClosedSlowConsumer); });
}

asio::awaitable<Error> WsConnection::writeOnLoop(std::string_view payload, bool framed) {
  std::shared_ptr<Waiter> waiter;  // made only when the echo has to wait
  {
    std::unique_lock guard(writeMu_);
    Outgoing item;
    Error err;
    if (sentOrRefused(payload, true, framed, item, err)) co_return err;
    waiter = item.waiter = std::make_shared<Waiter>(executor());
    enqueue(guard, std::move(item));
  }
  // The writer finishes every item within its deadline.
  co_await waiter->wait(Clock::time_point::max());
  co_return waiter->result;
}

asio::awaitable<Error> WsConnection::sendControl(uint8_t opcode, std::string_view payload) {
  const auto deadline = Clock::now() + kControlDeadline;
  auto waiter = std::make_shared<Waiter>(executor());
  {
    std::unique_lock guard(writeMu_);
    if (writeErr_) co_return writeErr_;
    // A newer control frame takes the place of one not yet sent (a pong
    // answers the latest ping).
    if (control_ && control_->waiter) control_->waiter->finish(Error(errc::control_deadline, std::string(text::kWriteTimeout)));
    control_ = std::make_unique<Control>(Control{opcode, std::string(payload), waiter});
    const bool start = wakeLocked();
    guard.unlock();
    if (start) startWriter();
  }
  if (!co_await waiter->wait(deadline)) {
    std::unique_lock guard(writeMu_);
    if (control_ && control_->waiter == waiter) {
      // It never got onto the socket: not sent, and nothing stays.
      control_.reset();
      co_return Error(errc::control_deadline, std::string(text::kWriteTimeout));
    }
    guard.unlock();
    // Being written: its own deadline bounds it.
    co_await waiter->wait(Clock::time_point::max());
  }
  co_return waiter->result;
}

void WsConnection::queueClose(uint16_t code, std::string_view reason, std::shared_ptr<Waiter> waiter) {
  std::unique_lock guard(writeMu_);
  if (Error err; refusalLocked(err)) {
    guard.unlock();
    if (waiter) waiter->finish(std::move(err));
    return;
  }
  Outgoing item;
  item.kind = Outgoing::Close;
  item.bytes = websocket::closePayload(code, reason);
  item.waiter = std::move(waiter);
  // The close goes out once the records before it have (each within its
  // own bound), or a second from now, whichever is later.
  item.deadline = Clock::now() + kControlDeadline;
  if (!queue_.empty()) item.deadline = std::max(item.deadline, queue_.back().deadline);
  closeQueued_ = true;
  enqueue(guard, std::move(item));
}

std::list<WsConnection::Outgoing>::iterator WsConnection::wholeRecordsAtFront() {
  auto end = queue_.begin();
  size_t frames = 0;
  while (end != queue_.end() && end->kind == Outgoing::Record &&
         frames + framesOf(end->view().size()) <= kMaxFramesNow) {
    frames += framesOf(end->view().size());
    ++end;
  }
  return end;
}

asio::awaitable<void> WsConnection::runWriter(std::shared_ptr<WsConnection> self) {
  for (;;) {
    co_await self->writePendingControl();
    if (self->sendWholeRecords()) co_return;
    Outgoing item;
    Error stuck;
    {
      std::lock_guard g(self->writeMu_);
      const bool rest = !self->queue_.empty() && self->queue_.front().kind == Outgoing::Framed;
      if (self->control_ && !rest) continue;
      if (self->queue_.empty()) {
        self->writerIdleLocked();
        co_return;
      }
      item = std::move(self->queue_.front());
      self->queue_.pop_front();
      stuck = self->writeErr_;
    }
    Error e = stuck;
    if (!e && Clock::now() >= item.deadline) {
      // It waited in the queue past its bound.
      self->keepWriteError(ioTimeout());
      self->context_.counters.add(Count::WriteTimeouts);
      self->shutdownSocket(Count::WsClosedWriteTimeout);
      e = ioTimeout();
    }
    if (!e) e = co_await self->writeItem(item);
    self->finish(item, std::move(e));
  }
}

void WsConnection::settle(uint64_t queued, const Error& err) {
  {
    std::lock_guard g(writeMu_);
    if (err && !writeErr_) writeErr_ = err;
    queuedBytes_ -= queued;
  }
  if (queued) context_.queued.giveBack(queued);
}

void WsConnection::tell(Outgoing& item, const Error& err) {
  if (item.kind == Outgoing::Close && !err) closeSent_ = true;
  if (item.done) item.done(err);
  if (item.waiter) item.waiter->finish(err);
}

void WsConnection::finish(Outgoing& item, Error err) {
  settle(item.queued, err);
  tell(item, err);
}

void WsConnection::finishRecords(std::list<Outgoing>::iterator from, std::list<Outgoing>::iterator to, const Error& err) {
  if (from == to) return;
  uint64_t queued = 0;
  for (auto it = from; it != to; ++it) queued += it->queued;
  settle(queued, err);
  for (auto it = from; it != to; ++it) tell(*it, err);
}

asio::awaitable<Error> WsConnection::writeItem(Outgoing& item) {
  switch (item.kind) {
    case Outgoing::Framed: {
      std::vector<asio::const_buffer> rest(1, asio::buffer(item.bytes));
      co_return co_await writeRest(std::move(rest), item.deadline);
    }
    case Outgoing::Close: {
      Error e = co_await writeControlFrame(websocket::kClose, item.bytes, item.deadline);
      if (!e) keepWriteError(closeSentError());
      co_return e;
    }
    case Outgoing::Record:
      break;
  }
  co_return co_await writeFrames(websocket::kText, item.view(), item.deadline);
}

asio::awaitable<Error> WsConnection::writeFrames(uint8_t opcode, std::string_view payload, Clock::time_point deadline) {
  size_t offset = 0;
  bool first = true;
  do {
    if (!first) {
      // A control frame may pass between two batches of a record; after a
      // close, the record's remaining frames are not sent.
      co_await writePendingControl();
      std::lock_guard g(writeMu_);
      if (writeErr_) co_return writeErr_;
    }
    FrameBatch batch(opcode, first, payload, offset);
    Error err;
    const size_t sent = sendNow(batch.iov, batch.iovs, err);
    if (err) co_return err;
    if (sent < batch.total) {
      if (Error e = co_await writeRest(batch.buffersAfter(sent), deadline)) co_return e;
    }
    offset = batch.payloadEnd;
    first = false;
  } while (offset < payload.size());
  co_return Error{};
}

asio::awaitable<void> WsConnection::writePendingControl() {
  std::unique_ptr<Control> control;
  {
    std::lock_guard g(writeMu_);
    // The rest of a record that a send cut short is the next bytes on the
    // socket: the control frame waits behind it.
    if (!queue_.empty() && queue_.front().kind == Outgoing::Framed) co_return;
    control = std::move(control_);
  }
  if (!control) co_return;
  Error e;
  {
    std::unique_lock guard(writeMu_);
    e = writeErr_;
  }
  if (!e) e = co_await writeControlFrame(control->opcode, control->payload, Clock::now() + kControlDeadline);
  if (e) {
    keepWriteError(e);
  } else if (control->opcode == websocket::kClose) {
    closeSent_ = true;
    keepWriteError(closeSentError());
  }
  control->waiter->finish(std::move(e));
}

asio::awaitable<Error> WsConnection::writeControlFrame(uint8_t opcode, std::string_view payload,
                                                       Clock::time_point deadline) {
  uint8_t header[websocket::kMaxFrameHeader];
  const size_t headerSize = websocket::writeFrameHeader(header, opcode, true, payload.size());
  iovec iov[2] = {{header, headerSize}, {const_cast<char*>(payload.data()), payload.size()}};
  Error err;
  const size_t done = sendNow(iov, payload.empty() ? 1 : 2, err);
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
  if (!writeTimer_) writeTimer_ = std::make_unique<asio::steady_timer>(stream_.socket().get_executor());
  const uint32_t generation = ++restGeneration_;
  restPending_ = true;
  auto timedOut = std::make_shared<bool>(false);
  writeTimer_->expires_at(deadline);
  writeTimer_->async_wait([self = shared_from_this(), generation, timedOut](const boost::system::error_code& ec) {
    // A wait that was cancelled, or one that fired as its write finished,
    // leaves the connection alone.
    if (ec || !self->restPending_ || generation != self->restGeneration_) return;
    // Out of time: the write fails, and shutting the socket down makes the
    // reader fail too, so the connection ends.
    *timedOut = true;
    self->keepWriteError(ioTimeout());
    self->context_.counters.add(Count::WriteTimeouts);
    self->shutdownSocket(Count::WsClosedWriteTimeout);
  });
  boost::system::error_code ec;
  co_await asio::async_write(stream_, rest, asio::redirect_error(asio::use_awaitable, ec));
  restPending_ = false;
  writeTimer_->cancel();
  if (*timedOut) co_return ioTimeout();
  if (ec) {
    // Cut short by the connection's end: the reason it ended is the error.
    std::lock_guard g(writeMu_);
    if (writeErr_) co_return writeErr_;
    co_return Error(errc::write_failed, "write: " + ec.message());
  }
  co_return Error{};
}

asio::awaitable<void> WsConnection::writerDone() {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard g(writeMu_);
    if (!writing_) co_return;
    waiter = writerIdle_ = std::make_shared<Waiter>(executor());
  }
  co_await waiter->wait(Clock::time_point::max());
}

void WsConnection::shutdownSocket(Count reason) {
  if (endReason_ == Count::kNumber) endReason_ = reason;
  shutDown_ = true;
  // What still waits to be written fails with the first reason given (a
  // write out of time, a full queue), else with this, never with the
  // cancelled write's own error.
  keepWriteError(Error(errc::write_failed, std::string(text::kConnectionClosed)));
  boost::system::error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream_.socket().cancel(ignored);
}

void WsConnection::closeSocket() {
  // Drop what the peer sent and nobody read, so that closing sends a FIN
  // behind any close frame instead of a reset that could discard it.
  uint8_t sink[4096];
  for (int i = 0; i < 16; ++i) {
    ssize_t n = ::recv(stream_.socket().native_handle(), sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) break;
  }
  boost::system::error_code ignored;
  stream_.socket().close(ignored);
}

}  // namespace nr

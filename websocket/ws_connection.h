#pragma once
// One WebSocket connection after the handshake, as a pump between its socket
// and the message reader: it fills the input buffer, feeds the reader and
// acts on what comes out (echo a record, answer a control frame, end). It
// takes deliveries from any thread, but only its own event loop writes to
// the socket: a delivery from elsewhere is queued for it. Everything else
// runs on the loop of its socket.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async_mutex.h"
#include "base/error.h"
#include "base/live.h"
#include "core/counters.h"
#include "core/notification.h"
#include "core/registry.h"
#include "tls/stream.h"
#include "websocket/ws_codec.h"

namespace nr {


struct WsSettings {
  // The largest message, in payload bytes, that a connection accepts.
  uint64_t readLimit = 65536;
  // How long one record write (echo or delivery) may take, waiting included.
  std::chrono::milliseconds writeTimeout{10000};
  // Bytes of deliveries that may wait on a connection for the socket. A
  // delivery that the socket does not take at once joins them and is done;
  // one that would pass the bound fails at once and the connection is shut
  // down (a slow consumer); a record larger than the bound may wait alone.
  // 0: a delivery waits for its write to finish.
  uint64_t sendQueueBytes = 1 << 20;
  // Bytes of deliveries that may wait in all connections' send queues
  // together; past it a delivery that would wait fails as above. Only with
  // a send queue.
  uint64_t sendQueueTotalBytes = 256 << 20;
  // Connections kept per user: 0, one (a new one replaces it in the
  // registry); N, up to N, a new one beyond them closing the oldest.
  size_t userConnections = 0;
};

// Bytes waiting in every connection's send queue, against one bound shared
// by the connections of one server. Each thread takes room in slices and
// keeps what a record leaves over for the next ones, and room given back
// stays with the thread that gives it, up to two slices: most records take
// and give back their room without writing the shared count, a cache line
// that every I/O thread would otherwise write for every queued record. The
// shared count includes the room threads hold, so the bound holds; a record
// may be refused while up to two slices per thread lie unused (the room of
// a thread that has ended among them: the I/O threads live as long as the
// server).
class SendQueueTotal {
 public:
  static constexpr uint64_t kSlice = 64 * 1024;

  // Room for n more bytes within the bound; false when there is none.
  bool take(uint64_t n, uint64_t bound);
  void giveBack(uint64_t n);
  // The bytes taken, the room threads hold included.
  uint64_t taken() const { return taken_.load(std::memory_order_relaxed); }

 private:
  struct Local {
    uint64_t owner = 0;  // the id of the total the room belongs to
    uint64_t room = 0;
  };
  Local& local();

  const uint64_t id_ = nextId();
  std::atomic<uint64_t> taken_{0};
  static uint64_t nextId();
};

// What a connection needs of the server that runs it.
struct WsContext {
  Registry& registry;
  AsyncMutex& registryLock;
  const WsSettings& settings;
  Counters& counters;
  SendQueueTotal& queued;
};

class JsonScanner;
class WriterWakeups;

class WsConnection final : public Connection, public Live, public std::enable_shared_from_this<WsConnection> {
 public:
  static constexpr size_t kInputBuffer = 1024;
  static constexpr size_t kOutputFrame = 1024;

  // buffered: bytes that arrived behind the upgrade request; they are read
  // first. The context must outlive the connection.
  WsConnection(Stream stream, std::string userId, std::string buffered, const WsContext& context);

  // The connection handler: registers the connection, reads and echoes
  // records until a read fails, then unregisters and closes it. The
  // connection is on `live` from now until it has ended.
  static asio::awaitable<void> serve(std::shared_ptr<WsConnection> self, LiveList& live);

  void write(std::string_view payload, Done done) override;
  Placement place(const Payload& payload, Done& done, Error& err) override;
  void sendPlaced(std::string_view payload, Done done) override;
  void requestShutdown() override;
  void requestDrain() override;
  // Closes with 1008 "too many connections for this user" behind what was
  // queued (see the bound of connections per user).
  void evict() override;

  // The connection's token runs out at this time (seconds since the epoch):
  // then it is closed with 1008 "token expired". Before serve().
  void expireAt(double unixSeconds) { expiresAt_ = unixSeconds; }

  const std::string& userId() const { return userId_; }
  LoopExecutor executor() { return stream_.get_executor(); }

  // Records delivered on one loop, framed, waiting for the end of the
  // handler that delivered them (see WriterWakeups). Entries of one
  // connection are chained in their order.
  struct Cork {
    static constexpr uint32_t kNone = UINT32_MAX;
    struct Entry {
      uint32_t begin, end;  // its wire bytes in `bytes`
      uint32_t next;        // the connection's next entry
      Done done;
    };
    std::string bytes;
    std::vector<Entry> entries;
    std::vector<std::pair<std::shared_ptr<WsConnection>, uint32_t>> heads;  // each connection and its first entry
  };
  // Records up to this size are corked; the cork is sent once it holds
  // this many bytes or entries, without waiting for the handler's end.
  static constexpr size_t kCorkRecord = 4 * kOutputFrame;
  static constexpr size_t kCorkBytes = 64 * 1024;
  static constexpr size_t kCorkEntries = 1024;

 private:
  using Clock = std::chrono::steady_clock;

  // The connection's first line, at once if the console has room (then
  // true), or later. Neither keeps anything in the frame of serve(), where
  // idle connections wait.
  bool printConnected();
  asio::awaitable<void> printConnectedLater();
  // The end: lines, removal, close, off the live list.
  asio::awaitable<void> end(Error err);
  static asio::awaitable<void> readUntilIdle(std::shared_ptr<WsConnection> self, bool woken);
  void waitForInput();
  asio::awaitable<Error> readAndEcho();
  // Sends the echoes gathered in out_ (its first `bytes` bytes, whole
  // frames) as one write, and drops them from out_. Callers look at
  // echoesGathered_ first: each call makes a coroutine frame.
  asio::awaitable<void> flushEchoes(size_t bytes = std::string::npos);
  static constexpr uint16_t kMaxGatheredEchoes = 16;
  websocket::MessageReader::Event nextEvent();
  bool takePiece(JsonScanner& scanner, std::string& message, const websocket::MessageReader::Event& ev,
                 Notification& out, Error& err);
  bool readRecordNow(Notification& out, const websocket::MessageReader::Event& ev, Error& err);
  asio::awaitable<Error> readRecord(Notification& out, websocket::MessageReader::Event& ev);
  asio::awaitable<Error> answerEvent(const websocket::MessageReader::Event& ev);
  asio::awaitable<Error> fill();
  // ---- writing: one queue, one writer
  // A record (an echo or a delivery), the rest of a record that a send cut
  // short (wire bytes), or a close frame sent behind everything queued
  // before it (drain, token expiry).
  struct Waiter;
  struct EntryHome;
  struct Outgoing {
    std::string bytes;
    std::shared_ptr<const std::string> shared;  // a delivery's record, shared with other queues
    Done done;                        // a delivery's outcome
    std::shared_ptr<Waiter> waiter;   // the echo's or close's waiting task
    Clock::time_point deadline;
    uint64_t queued = 0;              // bytes counted against the send-queue bound
    enum Kind : uint8_t { Record, Framed, Close } kind = Record;
    EntryHome* home = nullptr;        // the thread whose entry this is, if any (see EntryHome)
    std::string_view view() const { return shared ? std::string_view(*shared) : std::string_view(bytes); }
  };
  // Echo, on the loop: written at once when the writer is idle, else
  // queued; completes once it has been written or has failed. framed: the
  // payload is wire bytes already (whole frames), else one record.
  asio::awaitable<Error> writeOnLoop(std::string_view payload, bool framed = false);
  // Sends a control frame between the frames of whatever is being written,
  // within 1 second. Not getting onto the socket in time is
  // errc::control_deadline, an error that does not stay.
  asio::awaitable<Error> sendControl(uint8_t opcode, std::string_view payload);
  // Queues a close frame behind every record queued so far; later records
  // fail with "close sent". The waiter (if any) hears when it has gone out.
  void queueClose(uint16_t code, std::string_view reason, std::shared_ptr<Waiter> waiter);
  // With writeMu_ held: nothing is being written or waits to be.
  bool idleLocked() const { return !writing_ && queue_.empty() && !control_; }
  // With writeMu_ held and the writer idle: sends the record's frames
  // (at most kMaxFramesNow), or the framed bytes as they are, with one
  // non-blocking send. Returns the bytes the socket did not take, framed;
  // err is set when the socket refused.
  std::string sendRecordNow(std::string_view payload, bool framed, Error& err);
  // With writeMu_ held: true when the record needs no queue: written whole
  // at once (only when `now`: on the connection's own thread), or refused
  // (err: an earlier error, a close sent or queued, or the send's). Else
  // item holds what must wait, with its deadline. framed: as for
  // writeOnLoop.
  bool sentOrRefused(std::string_view payload, bool now, bool framed, Outgoing& item, Error& err);
  // On the own loop, with the writer's part held (writing_): the record
  // joins the loop's cork behind this connection's records there.
  void cork(std::string_view payload, Done done);
  // From the cork's pass: sends this connection's records from entry
  // `first` on, finishes those the socket took, queues the rest first and
  // gives up the writer's part or hands it to the writer.
  void sendCorked(Cork& c, uint32_t first);
  // From the cork's pass, while a placement is pending (corkPlacing_):
  // this connection's entries from `first` on move to the loop's new cork,
  // ahead of the record still to come.
  void recork(Cork& from, uint32_t first);
  // Chains the bytes appended to the cork from `begin` on as this
  // connection's next entry there.
  void chainCorked(Cork& c, uint32_t begin, Done done);
  // With writeMu_ held: a delivery may be written now, by the calling thread.
  bool mayWriteNow(size_t payloadSize) const;
  // With writeMu_ held by guard: queues what is left of a delivery (item
  // holds it), within the send queue's bounds; when those refuse it, done()
  // has the failure and the connection is cut as a slow consumer.
  void queueDelivery(std::unique_lock<std::mutex>& guard, Outgoing item, Done& done);
  // With writeMu_ held: true, with err set, once nothing more may be queued
  // (a write failed, or the close is queued).
  bool refusalLocked(Error& err) const;

  // Whether the calling thread runs this connection's event loop.
  bool onOwnLoop() { return stream_.get_executor().running_in_this_thread(); }
  // One non-blocking send of the buffers: the bytes the stream took (none
  // when it would block), or a failure in err.
  size_t sendNow(iovec* iov, size_t count, Error& err);
  // With writeMu_ held by guard: queues the item, lets the lock go and
  // starts the writer task unless it runs.
  void enqueue(std::unique_lock<std::mutex>& guard, Outgoing item);
  void enqueue(std::unique_lock<std::mutex>& guard, std::list<Outgoing> entries);
  // With writeMu_ held: starts the writer task unless it runs.
  bool wakeLocked();
  // Hands the writer's part (writing_ set) to the connection's loop.
  void startWriter();
  // With writeMu_ held: the writer's part is given up (end() may go on).
  void writerIdleLocked();
  // With writeMu_ held by guard, after a send by the writer's part on the
  // own loop: gives the part up when nothing waits, else hands it to the
  // writer task; lets the lock go.
  void passWriterOn(std::unique_lock<std::mutex>& guard);
  friend class WriterWakeups;
  // The writer: sendWholeRecords(), and the writer task for what it leaves.
  void flushQueued();
  // Sends the whole records at the queue's front with non-blocking sends
  // while the socket takes them whole, and finishes them. True once the
  // queue is empty (the writer's part given up); false when what is at the
  // front needs the task: the rest of a record the socket took in part, a
  // control frame, a close, a record past its deadline or too large for one
  // send, or what stays queued after a failed write.
  bool sendWholeRecords();
  static asio::awaitable<void> runWriter(std::shared_ptr<WsConnection> self);
  // With writeMu_ held: the end of the whole records at the queue's front
  // that fit one send.
  std::list<Outgoing>::iterator wholeRecordsAtFront();
  asio::awaitable<Error> writeItem(Outgoing& item);
  asio::awaitable<Error> writeFrames(uint8_t opcode, std::string_view payload, Clock::time_point deadline);
  asio::awaitable<Error> writeControlFrame(uint8_t opcode, std::string_view payload, Clock::time_point deadline);
  // Writes the buffers, bounded by the deadline (which, passing, shuts the
  // connection down).
  asio::awaitable<Error> writeRest(std::vector<asio::const_buffer> rest, Clock::time_point deadline);
  // Sends the control frame waiting for the writer, if any, unless the
  // rest of a record cut short comes first.
  asio::awaitable<void> writePendingControl();
  // A finished item: its bytes leave the send queue's count (the first
  // error stays), then its delivery, echo or close hears the outcome.
  void finish(Outgoing& item, Error err);
  void settle(uint64_t queued, const Error& err);
  void tell(Outgoing& item, const Error& err);
  // finish() for the whole records [from, to) that one send wrote (or
  // failed to write), with one lock for all.
  void finishRecords(std::list<Outgoing>::iterator from, std::list<Outgoing>::iterator to, const Error& err);
  // With writeMu_ held: counts what is left of a delivery against the send
  // queue's bounds; false when they refuse it (the delivery fails and the
  // connection is shut down). Without a send queue nothing is counted.
  bool admit(Outgoing& item);
  // A delivery that would pass the send queue's bound: it fails (done gets
  // the error), and the connection is cut.
  void slowConsumer(Done done);
  void cutSlowConsumer();
  // Ends both directions of the socket but keeps its descriptor (closed by
  // end(), once the connection has left the registry).
  // reason: why the connection ends, as counted (the first reason given
  // stays).
  void shutdownSocket(Count reason);
  void closeSocket();
  void keepWriteError(const Error& e);
  // Waits until the writer has finished with everything queued.
  asio::awaitable<void> writerDone();
  // Waits for the token's end (see expireAt()).
  void watchExpiry();
  // On the loop: a close frame with 1008 and the reason behind the
  // records queued; the connection ends when the client answers, or a
  // second after the close went out (or failed to), whatever it does.
  static asio::awaitable<void> closeForPolicy(std::shared_ptr<WsConnection> self, std::string_view reason, Count why);

  size_t available() const { return inEnd_ - inBegin_; }

  Stream stream_;
  std::string userId_;
  const WsContext& context_;
  WriterWakeups* wakeups_;  // of the connection's loop
  LiveList* live_ = nullptr;

  // Reading.
  // The input buffer exists while the connection has something to read; an
  // idle connection gives it back. It is larger than kInputBuffer only while
  // it holds the bytes that came behind the upgrade request.
  std::unique_ptr<uint8_t[]> in_;
  uint32_t inBegin_ = 0;
  uint32_t inEnd_ = 0;
  uint32_t inCapacity_ = 0;
  uint16_t echoesGathered_ = 0;  // echoes framed in out_, not yet sent
  websocket::MessageReader reader_;

  // Writing. writeMu_ guards the queue, the writer's state and the first
  // write error against deliveries on other threads (write()).
  std::mutex writeMu_;
  std::list<Outgoing> queue_;  // a list: an idle connection allocates nothing for it
  struct Control {
    uint8_t opcode;
    std::string payload;
    std::shared_ptr<Waiter> waiter;
  };
  std::unique_ptr<Control> control_;  // a pong or close reply waiting to pass
  bool writing_ = false;            // the writer task runs (or is on its way)
  bool closeQueued_ = false;        // a close frame waits behind the queue: records fail
  // On the own loop only: 1 + the index of this connection's last entry in
  // its loop's cork, 0 when it has none there. While it has, the cork holds
  // the writer's part (writing_).
  uint16_t corkLast_ = 0;
  static_assert(kCorkEntries < UINT16_MAX);
  // place() has said SendHere and sendPlaced() has not come yet: the
  // writer's part stays with the cork even when the cork is sent meanwhile
  // (a delivery to several connections places them all, then sends). On
  // the own loop only.
  bool corkPlacing_ = false;
  Error writeErr_;  // the first write error; every later write returns it
  uint64_t queuedBytes_ = 0;  // of deliveries that wait in the queue or are being written
  // On the loop only.
  bool closeSent_ = false;
  bool shutDown_ = false;  // the socket was shut down by the server: reads end as at EOF
  Count endReason_ = Count::kNumber;  // set when the server ends the connection
  // A write in progress and its deadline timer.
  bool restPending_ = false;
  uint32_t restGeneration_ = 0;
  std::unique_ptr<asio::steady_timer> writeTimer_;  // made by the first write that has to wait
  std::shared_ptr<Waiter> writerIdle_;  // end() waits here for the writer
  double expiresAt_ = 0;
  std::unique_ptr<asio::steady_timer> expiry_;  // only for a connection with a token
  std::string out_;
};

}  // namespace nr

#pragma once
// One gRPC server connection as bytes in, bytes out: HTTP/2 through nghttp2
// (fed with what the client sent, drained of what to send) and the call
// layer on top of it: the 5-byte message framing, the size limits, the
// server's own answers, the ping policy and the connection's deadlines. No
// sockets and no timers: the caller passes the time in, asks deadline() when
// it wants to be woken, and writes out what takeOutput() gives it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/counters.h"
#include "protos/Notification.pb.h"
#include "servegrpc/block_pool.h"
#include "servegrpc/grpc_answers.h"

struct nghttp2_session;

namespace nr::grpc {

using Clock = std::chrono::steady_clock;

// Limits and deadlines, with their reasons.
// A request message larger than this is answered with code 8.
constexpr size_t kMaxRequest = 4194304;
// The header list a call may send, counted as HTTP/2 counts it.
constexpr size_t kMaxHeaderList = 16 * 1024 * 1024;
constexpr uint32_t kStreamWindow = 1 << 20;
// The connection window once the client has set up: many calls in flight.
constexpr int32_t kConnectionWindow = 16 << 20;
// A client that has not sent its SETTINGS by then is dropped.
constexpr auto kHandshakeDeadline = std::chrono::seconds(120);
// After this long without a byte from the client, a PING; no answer within
// the time-out ends the connection.
constexpr auto kKeepaliveTime = std::chrono::hours(2);
constexpr auto kKeepaliveTimeout = std::chrono::seconds(20);
// The ping policy: pings closer together than this are strikes.
constexpr auto kMinPingInterval = std::chrono::minutes(5);
constexpr auto kMinPingIntervalWithoutCalls = std::chrono::hours(2);
constexpr int kMaxPingStrikes = 2;
// A drain's first GOAWAY refuses nothing; the one that names the last
// stream served follows once a PING sent behind the first has come back, or
// after this long if the client does not answer it.
constexpr auto kDrainRoundTrip = std::chrono::seconds(1);
// Bytes of request messages held while they are still arriving, counted as
// they arrive: by all connections together, and by one connection, so that
// no connection can take what the others need. A stream whose bytes would go
// over either is refused (RST_STREAM REFUSED_STREAM).
constexpr size_t kHeldLimit = size_t{1} << 30;
constexpr size_t kConnectionHeldLimit = 64 << 20;

// protobuf's own diagnostics for the whole process: errors only, at most a
// few lines a second, so that no client can flood standard error.
void quietProtobufLog();

class Session {
 public:
  // The calls a session serves: the notification method, or the publisher
  // API's (the Relay service).
  enum class Service { Notification, Relay };

  // Where decoded calls go. A notification call is finished by
  // complete(stream), a Relay call by reply() or fail(), at once or later,
  // on the session's thread.
  class Handler {
   public:
    virtual ~Handler() = default;
    // The request, valid during the call only; by default a copy of it
    // goes to onCall().
    virtual void onRequest(int32_t stream, const NotificationGrpcRequest& request) { onCall(stream, request); }
    virtual void onCall(int32_t /*stream*/, NotificationGrpcRequest /*request*/) {}
    // The request message's bytes, valid during the call only.
    virtual void onRelayCall(int32_t /*stream*/, RelayMethod /*method*/, std::string_view /*message*/) {}
  };

  // callerToken: when not empty, every call must carry
  // "authorization: Bearer <callerToken>" (else code 16).
  Session(Handler& handler, Counters* counters, Clock::time_point now, std::string_view callerToken = {},
          Service service = Service::Notification);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Bytes from the client. False when the connection must end at once, with
  // nothing more sent (a wrong start, a fatal protocol fault, a flood).
  bool receive(const uint8_t* data, size_t size, Clock::time_point now);

  // Appends what the session has to send, up to about `limit` bytes, to
  // out. False on a fatal fault.
  bool takeOutput(std::string& out, size_t limit);

  // With no output left: whether the connection is over (a GOAWAY for too
  // many pings has gone out, or neither side wants anything more).
  bool finished() const;

  // The server is draining, in two steps: a GOAWAY (NO_ERROR) that refuses
  // nothing and a PING behind it; once the PING comes back (a round trip, so
  // every call the client sent before it saw the GOAWAY has arrived) or
  // kDrainRoundTrip has passed, a GOAWAY that refuses streams after the last
  // one opened. The calls in progress finish, and then the session is
  // finished().
  void goAway(Clock::time_point now);

  // A call handed to the handler has ended: its OK reply is queued (with
  // an empty message, or the one given).
  void complete(int32_t stream);
  void reply(int32_t stream, std::string message);
  // A call handed to the handler is answered with a status other than OK.
  void fail(int32_t stream, const CallStatus& status);

  // When the session next wants tick(); Clock::time_point::max() for never.
  Clock::time_point deadline() const;

  // Time has passed: the set-up deadline and keep-alive pings. False when
  // the connection must end.
  bool tick(Clock::time_point now);

  // Frames queued to be sent, and calls not yet closed (their replies may
  // still wait to be sent).
  size_t queuedFrames() const;
  // Calls answered whose replies have not all gone out (the socket or the
  // client's flow-control window holds them back).
  size_t unsentReplies() const { return unsentReplies_; }

  // Whether the session handles bytes just now (replies are then sent
  // together after the bytes).
  bool receiving() const { return receiving_; }

 private:
  struct Stream;
  friend struct Callbacks;

  Stream* stream(int32_t id);
  std::unique_ptr<Stream> newStream();
  void recycle(std::unique_ptr<Stream> s);
  void release(Stream& s);
  bool hold(Stream& s, size_t n);
  void reset(int32_t id, Stream& s, uint32_t code);
  void answer(int32_t id, Stream& s, int httpStatus, const CallStatus& status);
  void answerOk(int32_t id, Stream& s);
  void headersDone(int32_t id, Stream& s);
  void data(int32_t id, Stream& s, const uint8_t* p, size_t n);
  void call(int32_t id, Stream& s);
  // The client's bytes to nghttp2: feedFiltered() leaves out resets of
  // streams never opened.
  void feedFiltered(const uint8_t* data, size_t size);
  bool feed(const uint8_t* data, size_t size);
  void pingReceived();
  void pingAcked(const uint8_t* opaque);
  void lastGoAway();
  void counted(int code);

  Handler& handler_;
  Counters* counters_;
  Service service_;
  std::string callerToken_;  // the token every call must carry, or empty
  bool bearerMatches(const Stream& s) const;
  BlockPool pool_;  // nghttp2's memory
  nghttp2_session* session_ = nullptr;
  boost::unordered_flat_map<int32_t, std::unique_ptr<Stream>> streams_;
  // The stream stream() found last (stream 0 is never a call's).
  int32_t lastId_ = 0;
  Stream* last_ = nullptr;
  // Streams closed, kept for the next calls with the room of their strings.
  std::vector<std::unique_ptr<Stream>> spare_;
  size_t held_ = 0;  // bytes of unfinished messages on this connection
  size_t unsentReplies_ = 0;
  bool receiving_ = false;
  bool failed_ = false;
  bool closeWhenSent_ = false;
  uint64_t received_ = 0;  // bytes read from the client so far
  // Following the client's frames (feedFiltered): bytes of the preface or
  // of a payload still to pass (or, dropping_, to leave out), a frame
  // header's first bytes, and the highest client stream opened.
  static constexpr ptrdiff_t kFrameHeader = 9;
  size_t skip_ = 24;
  bool dropping_ = false;
  uint8_t head_[kFrameHeader];
  size_t headHave_ = 0;
  int32_t highestOpened_ = 0;
  bool handshakeDone_ = false;
  Clock::time_point started_;
  Clock::time_point lastReceived_;
  Clock::time_point pingSent_ = Clock::time_point::max();  // a keep-alive PING waits for an answer
  // Ping policy.
  bool pinged_ = false;
  bool resetPingStrikes_ = false;
  bool goingAway_ = false;  // GOAWAY for too many pings: closed once sent
  bool draining_ = false;   // GOAWAY for a drain: closed once the calls are done
  // The drain's first GOAWAY went out then; its second is still to come.
  Clock::time_point drainNotice_ = Clock::time_point::max();
  int pingStrikes_ = 0;
  Clock::time_point lastPing_;
};

}  // namespace nr::grpc

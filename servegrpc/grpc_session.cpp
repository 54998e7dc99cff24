#include "servegrpc/grpc_session.h"

#include <google/protobuf/stubs/logging.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "auth/secret.h"
#include "base/console.h"
#include "base/log_limit.h"
#include "core/texts.h"
#include "servegrpc/request_rules.h"

namespace nr::grpc {

namespace {

std::atomic<size_t> held{0};

// Requests up to this size are read into the thread's reused message.
constexpr size_t kReusedRequestBytes = 16 * 1024;

// A closed stream is kept for the next call with the room of its strings
// (a call's path, content type and message are each longer than a short
// string), so that a call takes no memory of its own; a session keeps this
// many at most, and a string's room only up to this size.
constexpr size_t kSpareStreams = 16;
constexpr size_t kSpareStringRoom = 4096;

// Empties a stream's string, keeping its room unless that is more than a
// spare stream may hold.
void emptyKeepingRoom(std::string& s) {
  if (s.capacity() > kSpareStringRoom) std::string().swap(s);
  else s.clear();
}

nghttp2_nv header(std::string_view name, std::string_view value) {
  return {const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(name.data())),
          const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

// Five diagnostics a second at most.
bool diagnosticAllowed() {
  static LogLimit limit(5);
  uint64_t heldBack;
  return limit.allow(heldBack);
}

void protobufLog(google::protobuf::LogLevel level, const char* /*file*/, int /*line*/, const std::string& message) {
  if (level < google::protobuf::LOGLEVEL_ERROR || !diagnosticAllowed()) return;
  // Parse failures are answered to the caller; they are not the server's.
  if (message.find("parsing a protocol buffer") != std::string::npos) return;
  logLine("protobuf: " + message);
}

}  // namespace

void quietProtobufLog() { google::protobuf::SetLogHandler(protobufLog); }

// A stream's state besides its strings; a new stream's is the default.
struct StreamFlags {
  uint32_t authorizations = 0;  // authorization fields seen (more than one: refused)
  size_t headerBytes = 0;
  bool refused = false;     // reset by the server: nothing more is looked at
  bool answered = false;    // the final answer has been submitted
  bool clientDone = false;  // the client has ended its side
  bool calling = false;     // handed to the handler, reply not yet submitted
  RelayMethod method = RelayMethod::Publish;  // a Relay call's
  size_t held = 0;          // bytes of the message counted against the limit of all
  size_t replySent = 0;     // bytes of the reply message written
  RequestRules rules;
};

struct Session::Stream : StreamFlags {
  std::string path, contentType, encoding, authorization;
  std::string message;  // length prefix and message, as they arrive
  std::string reply;    // the reply message (empty for a notification call)

  // Back to a new stream's state, the strings emptied.
  void renew() {
    static_cast<StreamFlags&>(*this) = StreamFlags{};
    for (std::string* s : {&path, &contentType, &encoding, &authorization, &message, &reply}) emptyKeepingRoom(*s);
  }
};

// nghttp2's callbacks, with the session as user data.
struct Callbacks {
  static Session& of(void* user) { return *static_cast<Session*>(user); }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
      of(user).streams_[frame->hd.stream_id] = of(user).newStream();
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    Session& c = of(user);
    const int32_t id = frame->hd.stream_id;
    Session::Stream* s = c.stream(id);
    if (!s || s->refused) return 0;
    // Counted as HTTP/2 counts a header list: name, value and 32 each.
    s->headerBytes += namelen + valuelen + 32;
    if (s->headerBytes > kMaxHeaderList) {
      c.reset(id, *s, NGHTTP2_FRAME_SIZE_ERROR);
      return 0;
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    const bool trailer = frame->headers.cat != NGHTTP2_HCAT_REQUEST;
    if (!s->rules.field(n, v, trailer)) {
      c.reset(id, *s, NGHTTP2_PROTOCOL_ERROR);
      return 0;
    }
    if (trailer) return 0;  // trailers are not looked at
    if (n == ":path") s->path = v;
    else if (n == "content-type") s->contentType = v;
    else if (n == "grpc-encoding") s->encoding = v;
    else if (n == "authorization" && !c.callerToken_.empty()) {
      ++s->authorizations;
      s->authorization = v;
    }
    return 0;
  }

  static int onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    Session& c = of(user);
    Session::Stream* s = c.stream(id);
    if (!s || s->refused) return 0;
    if (!s->rules.data(len)) c.reset(id, *s, NGHTTP2_PROTOCOL_ERROR);  // more than its content-length
    else c.data(id, *s, data, len);
    return 0;
  }

  static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    Session& c = of(user);
    const int32_t id = frame->hd.stream_id;
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK) && !c.handshakeDone_) {
          c.handshakeDone_ = true;
          nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
        }
        break;
      case NGHTTP2_PING:
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) c.pingReceived();
        else c.pingAcked(frame->ping.opaque_data);
        break;
      case NGHTTP2_HEADERS:
        if (Session::Stream* s = c.stream(id); s && !s->refused) {
          const bool request = frame->headers.cat == NGHTTP2_HCAT_REQUEST;
          if (!s->rules.headersEnd(!request, frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
            c.reset(id, *s, NGHTTP2_PROTOCOL_ERROR);
          else if (request)
            c.headersDone(id, *s);
        }
        break;
      default:
        break;
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      if (Session::Stream* s = c.stream(id)) {
        s->clientDone = true;
        if (!s->refused && !s->rules.end()) c.reset(id, *s, NGHTTP2_PROTOCOL_ERROR);  // short of its content-length
        // The client ended its side without a whole message.
        if (!s->refused && !s->answered && !s->calling)
          c.answer(id, *s, 200, {13, std::string(text::kNoMessage)});
      }
    }
    return 0;
  }

  static int onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    Session& c = of(user);
    const int32_t id = frame->hd.stream_id;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA:
        c.resetPingStrikes_ = true;
        // An answer given before the client finished sending: the rest of
        // its request is not wanted.
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
          Session::Stream* s = c.stream(id);
          if (s && !s->clientDone) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
        }
        break;
      case NGHTTP2_GOAWAY:
        if (c.goingAway_) c.closeWhenSent_ = true;
        break;
      default:
        break;
    }
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    Session& c = of(user);
    auto it = c.streams_.find(id);
    if (it != c.streams_.end()) {
      if (it->second->answered) --c.unsentReplies_;
      c.release(*it->second);
      std::unique_ptr<Session::Stream> s = std::move(it->second);
      c.streams_.erase(it);
      if (id == c.lastId_) {
        c.lastId_ = 0;
        c.last_ = nullptr;
      }
      c.recycle(std::move(s));
    }
    return 0;
  }

  // The reply: its message's length prefix and the message (a notification
  // call's is empty), then trailers.
  static ssize_t readReply(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* user) {
    Session::Stream* s = of(user).stream(id);
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const size_t size = s->reply.size();
    const uint8_t prefix[5] = {0, static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                               static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    const size_t total = 5 + size;
    const size_t n = std::min<size_t>(total - s->replySent, length);
    size_t i = 0;
    for (; i < n && s->replySent + i < 5; ++i) buf[i] = prefix[s->replySent + i];
    if (i < n) std::memcpy(buf + i, s->reply.data() + (s->replySent + i - 5), n - i);
    s->replySent += n;
    if (s->replySent == total) {
      *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      nghttp2_nv trailers[] = {header("grpc-status", "0")};
      nghttp2_submit_trailer(session, id, trailers, 1);
    }
    return static_cast<ssize_t>(n);
  }
};

Session::Session(Handler& handler, Counters* counters, Clock::time_point now, std::string_view callerToken,
                 Service service)
    : handler_(handler), counters_(counters), service_(service), started_(now), lastReceived_(now) {
  callerToken_ = callerToken;
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, Callbacks::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Callbacks::onDataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Callbacks::onFrameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, Callbacks::onFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Callbacks::onStreamClose);
  // Closed streams are not kept: without a stream limit the session would
  // keep every one of them for the life of the connection.
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_closed_streams(opt, 1);
  // The request rules are checked here (RequestRules): nghttp2's would reset
  // a call whose :path lacks its leading '/'.
  nghttp2_option_set_no_http_messaging(opt, 1);
  nghttp2_mem mem{};
  mem.mem_user_data = &pool_;
  mem.malloc = [](size_t size, void* pool) { return static_cast<BlockPool*>(pool)->allocate(size); };
  mem.free = [](void* p, void* pool) { static_cast<BlockPool*>(pool)->release(p); };
  mem.calloc = [](size_t n, size_t size, void* pool) { return static_cast<BlockPool*>(pool)->allocateZeroed(n, size); };
  mem.realloc = [](void* p, size_t size, void* pool) { return static_cast<BlockPool*>(pool)->reallocate(p, size); };
  const int rv = nghttp2_session_server_new3(&session_, cbs, this, opt, &mem);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    session_ = nullptr;
    failed_ = true;
    return;
  }
  // The server's SETTINGS go out first, before anything is read.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderList)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
}

Session::~Session() {
  if (session_) nghttp2_session_del(session_);
  for (auto& [id, s] : streams_) release(*s);
}

bool Session::receive(const uint8_t* data, size_t size, Clock::time_point now) {
  if (failed_) return false;
  lastReceived_ = now;
  pingSent_ = Clock::time_point::max();
  // The frame behind the client's preface must be SETTINGS; otherwise the
  // connection is closed with nothing more sent.
  constexpr size_t kFirstFrameType = 24 + 3;
  if (received_ <= kFirstFrameType && received_ + size > kFirstFrameType &&
      data[kFirstFrameType - received_] != NGHTTP2_SETTINGS)
    return !(failed_ = true);
  received_ += size;
  receiving_ = true;
  feedFiltered(data, size);
  receiving_ = false;
  return !failed_;
}

bool Session::feed(const uint8_t* data, size_t size) {
  if (size > 0 && nghttp2_session_mem_recv(session_, data, size) < 0) failed_ = true;
  return !failed_;
}

// A client may reset a stream it never opened: grpc-core does, now and then,
// when a call is cancelled just as it starts, under load. HTTP/2 makes that a
// connection error, and nghttp2 would end the connection with every call on
// it; like Go's gRPC server, the session ignores such a reset instead. So
// frames are followed through the bytes (headers only; a header split over
// reads is held back until it is whole), and a RST_STREAM for a
// client stream above every one opened so far is left out.
void Session::feedFiltered(const uint8_t* p, size_t n) {
  const uint8_t* const end = p + n;
  const uint8_t* run = p;  // the start of bytes that pass and are not fed yet
  while (p < end && !failed_) {
    if (skip_ > 0) {  // the preface, or a frame's payload
      const size_t k = std::min<size_t>(skip_, static_cast<size_t>(end - p));
      p += k;
      skip_ -= k;
      if (dropping_) run = p;
      continue;
    }
    const uint8_t* head = p;
    if (headHave_ > 0 || end - p < kFrameHeader) {
      // A header split over reads: what came before it goes now, the header
      // once it is whole.
      if (!feed(run, static_cast<size_t>(p - run))) return;
      const size_t k = std::min<size_t>(kFrameHeader - headHave_, static_cast<size_t>(end - p));
      std::copy(p, p + k, head_ + headHave_);
      headHave_ += k;
      p += k;
      run = p;
      if (headHave_ < kFrameHeader) return;
      headHave_ = 0;
      head = head_;
    } else {
      p += kFrameHeader;
    }
    const size_t length = size_t{head[0]} << 16 | size_t{head[1]} << 8 | head[2];
    const int32_t id = static_cast<int32_t>((uint32_t{head[5]} << 24 | uint32_t{head[6]} << 16 | uint32_t{head[7]} << 8 | head[8]) & 0x7FFFFFFF);
    const uint8_t type = head[3];
    if (type == NGHTTP2_HEADERS && (id & 1)) highestOpened_ = std::max(highestOpened_, id);
    dropping_ = type == NGHTTP2_RST_STREAM && (id & 1) && id > highestOpened_;
    if (dropping_) {
      if (head != head_ && !feed(run, static_cast<size_t>(head - run))) return;
      run = p;
    } else if (head == head_ && !feed(head_, kFrameHeader)) {
      return;
    }
    skip_ = length;
  }
  if (!failed_) feed(run, static_cast<size_t>(end - run));
}

bool Session::takeOutput(std::string& out, size_t limit) {
  if (failed_) return false;
  const size_t start = out.size();
  for (;;) {
    const uint8_t* data;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return !(failed_ = true);
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    if (out.size() - start >= limit) break;
  }
  return true;
}

bool Session::finished() const {
  return failed_ || closeWhenSent_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_));
}

size_t Session::queuedFrames() const { return session_ ? nghttp2_session_get_outbound_queue_size(session_) : 0; }

Clock::time_point Session::deadline() const {
  Clock::time_point d = pingSent_ != Clock::time_point::max() ? pingSent_ + kKeepaliveTimeout
                                                              : lastReceived_ + kKeepaliveTime;
  if (!handshakeDone_) d = std::min(d, started_ + kHandshakeDeadline);
  if (drainNotice_ != Clock::time_point::max()) d = std::min(d, drainNotice_ + kDrainRoundTrip);
  return d;
}

bool Session::tick(Clock::time_point now) {
  if (failed_) return false;
  if (!handshakeDone_ && now >= started_ + kHandshakeDeadline) return !(failed_ = true);
  // The client did not answer the drain's PING in time.
  if (drainNotice_ != Clock::time_point::max() && now >= drainNotice_ + kDrainRoundTrip) lastGoAway();
  if (pingSent_ != Clock::time_point::max()) {
    // Nothing received since the keep-alive PING went out.
    if (now >= pingSent_ + kKeepaliveTimeout) return !(failed_ = true);
    return true;
  }
  if (now - lastReceived_ >= kKeepaliveTime) {
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    pingSent_ = now;
  }
  return true;
}

// Look-ups come in runs for one stream (a call's header fields, one by
// one), so the last stream found is kept at hand.
Session::Stream* Session::stream(int32_t id) {
  if (id == lastId_) return last_;
  auto it = streams_.find(id);
  if (it == streams_.end()) return nullptr;
  lastId_ = id;
  last_ = it->second.get();
  return last_;
}

std::unique_ptr<Session::Stream> Session::newStream() {
  if (spare_.empty()) return std::make_unique<Stream>();
  std::unique_ptr<Stream> s = std::move(spare_.back());
  spare_.pop_back();
  return s;
}

void Session::recycle(std::unique_ptr<Stream> s) {
  if (spare_.size() >= kSpareStreams) return;
  s->renew();
  spare_.push_back(std::move(s));
}

void Session::release(Stream& s) {
  held.fetch_sub(s.held, std::memory_order_relaxed);
  held_ -= s.held;
  s.held = 0;
  emptyKeepingRoom(s.message);
}

// Counts n more bytes of the stream's message; false when that would pass
// the limit of all connections or of this one.
bool Session::hold(Stream& s, size_t n) {
  if (held_ + n > kConnectionHeldLimit) return false;
  if (held.fetch_add(n, std::memory_order_relaxed) + n > kHeldLimit) {
    held.fetch_sub(n, std::memory_order_relaxed);
    return false;
  }
  held_ += n;
  s.held += n;
  return true;
}

// The stream is reset by the server: nothing more of it is looked at.
void Session::reset(int32_t id, Stream& s, uint32_t code) {
  s.refused = true;
  release(s);
  s.path.clear();
  s.contentType.clear();
  s.encoding.clear();
  s.authorization.clear();
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
}

void Session::counted(int code) {
  if (counters_) counters_->grpcStatus(code);
}

void Session::answer(int32_t id, Stream& s, int httpStatus, const CallStatus& status) {
  s.answered = true;
  ++unsentReplies_;
  release(s);
  counted(status.code);
  const std::string code = std::to_string(status.code);
  const std::string httpCode = std::to_string(httpStatus);
  const std::string message = encodeGrpcMessage(status.message);
  nghttp2_nv nva[4] = {header(":status", httpCode), header("content-type", "application/grpc"),
                       header("grpc-status", code), header("grpc-message", message)};
  nghttp2_submit_response(session_, id, nva, message.empty() ? 3 : 4, nullptr);
}

void Session::answerOk(int32_t id, Stream& s) {
  s.answered = true;
  ++unsentReplies_;
  counted(0);
  nghttp2_nv nva[2] = {header(":status", "200"), header("content-type", "application/grpc")};
  nghttp2_data_provider reply{};
  reply.read_callback = Callbacks::readReply;
  nghttp2_submit_response(session_, id, nva, 2, &reply);
}

// One authorization field holding "Bearer", in any case, one or more
// blanks and the caller token.
bool Session::bearerMatches(const Stream& s) const {
  return s.authorizations == 1 && nr::bearerMatches(s.authorization, callerToken_);
}

void Session::headersDone(int32_t id, Stream& s) {
  if (s.refused) return;
  const CallHeaders h{s.path, s.contentType, s.encoding};
  if (auto early = service_ == Service::Relay ? answerForRelayHeaders(h, s.method) : answerForHeaders(h)) {
    answer(id, s, early->httpStatus, early->status);
  } else if (!callerToken_.empty() && !bearerMatches(s)) {
    answer(id, s, 200, {16, std::string(text::kMissingOrInvalidToken)});
  }
  std::string().swap(s.authorization);
}

void Session::data(int32_t id, Stream& s, const uint8_t* p, size_t n) {
  if (s.refused || s.answered || s.calling) return;  // a second message is not read
  const size_t want = s.message.size() < 5 ? 5 - s.message.size() : 0;
  const size_t head = std::min(want, n);
  s.message.append(reinterpret_cast<const char*>(p), head);
  p += head;
  n -= head;
  if (s.message.size() < 5) return;
  const auto* prefix = reinterpret_cast<const uint8_t*>(s.message.data());
  const size_t length = size_t{prefix[1]} << 24 | size_t{prefix[2]} << 16 | size_t{prefix[3]} << 8 | prefix[4];
  if (length > kMaxRequest) return answer(id, s, 200, {8, text::messageTooLarge(length, kMaxRequest)});
  const size_t take = std::min(n, 5 + length - s.message.size());
  // Only bytes that have arrived count (and take memory): a length prefix
  // alone holds nothing.
  if (take > 0 && !hold(s, take)) return reset(id, s, NGHTTP2_REFUSED_STREAM);
  s.message.append(reinterpret_cast<const char*>(p), take);
  if (s.message.size() == 5 + length) call(id, s);
}

void Session::call(int32_t id, Stream& s) {
  const uint8_t flag = static_cast<uint8_t>(s.message[0]);
  if (flag == 1) return answer(id, s, 200, {13, std::string(text::kCompressedWithoutEncoding)});
  if (flag != 0) return answer(id, s, 200, {13, text::unexpectedPayloadFormat(flag)});
  if (service_ == Service::Relay) {
    // The handler reads the message; its bytes are held until it has.
    const std::string message = std::move(s.message);
    release(s);
    s.calling = true;
    handler_.onRelayCall(id, s.method, std::string_view(message).substr(5));
    return;
  }
  // The thread's request message is parsed into again and again: it keeps
  // its strings and their room from call to call. A large request, or a
  // call made while the thread's message is in use, gets one of its own.
  thread_local NotificationGrpcRequest reused;
  thread_local bool reusedInUse = false;
  const std::string_view body = std::string_view(s.message).substr(5);
  std::optional<NotificationGrpcRequest> own;
  const bool reuse = !reusedInUse && body.size() <= kReusedRequestBytes;
  struct InUse {
    bool* flag;
    ~InUse() {
      if (flag) *flag = false;
    }
  } inUse{reuse ? &reusedInUse : nullptr};
  if (reuse) reusedInUse = true;
  NotificationGrpcRequest& req = reuse ? reused : own.emplace();
  if (!req.ParseFromArray(body.data(), static_cast<int>(body.size())))
    return answer(id, s, 200, {13, std::string(text::kUnmarshalFailed) + decodeFailure(body)});
  release(s);
  s.calling = true;
  handler_.onRequest(id, req);
}

namespace {
// The drain's PING, told apart from a keep-alive PING (all zeros) by its data.
constexpr uint8_t kDrainPing[8] = {'d', 'r', 'a', 'i', 'n', 0, 0, 1};
}  // namespace

void Session::goAway(Clock::time_point now) {
  if (failed_ || goingAway_ || draining_) return;
  draining_ = true;
  // A client that reads this GOAWAY opens no new stream here; calls it sent
  // before it read it are still served.
  nghttp2_submit_shutdown_notice(session_);
  nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, kDrainPing);
  drainNotice_ = now;
}

void Session::pingAcked(const uint8_t* opaque) {
  if (drainNotice_ != Clock::time_point::max() && std::equal(opaque, opaque + 8, kDrainPing)) lastGoAway();
}

void Session::lastGoAway() {
  drainNotice_ = Clock::time_point::max();
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
}

void Session::complete(int32_t id) {
  Stream* s = stream(id);
  if (failed_ || !s || s->answered) return;
  s->calling = false;
  answerOk(id, *s);
}

void Session::reply(int32_t id, std::string message) {
  Stream* s = stream(id);
  if (failed_ || !s || s->answered) return;
  s->calling = false;
  s->reply = std::move(message);
  answerOk(id, *s);
}

void Session::fail(int32_t id, const CallStatus& status) {
  Stream* s = stream(id);
  if (failed_ || !s || s->answered) return;
  s->calling = false;
  answer(id, *s, 200, status);
}

// Each PING is answered (by nghttp2). One that comes too soon after the
// previous one is a strike: sooner than 5 minutes while a call is in
// progress, sooner than 2 hours while none is. Strikes are cleared by
// response headers or data sent since; a third strike ends the connection.
void Session::pingReceived() {
  const auto now = lastReceived_;
  if (resetPingStrikes_) {
    resetPingStrikes_ = false;
    pingStrikes_ = 0;
  } else if (pinged_) {
    const auto minimum =
        streams_.empty() ? Clock::duration(kMinPingIntervalWithoutCalls) : Clock::duration(kMinPingInterval);
    if (lastPing_ + minimum > now) ++pingStrikes_;
  }
  lastPing_ = now;
  pinged_ = true;
  if (pingStrikes_ > kMaxPingStrikes && !goingAway_) {
    goingAway_ = true;
    static const char kDebug[] = "too_many_pings";
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_ENHANCE_YOUR_CALM, reinterpret_cast<const uint8_t*>(kDebug), sizeof kDebug - 1);
  }
}

}  // namespace nr::grpc

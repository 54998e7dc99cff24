#include "servegrpc/grpc_connection.h"

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <unordered_map>

#include "core/utf8.h"
#include "servegrpc/grpc_server.h"
#include "servegrpc/notification_server.h"

namespace nr {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Strand>;

constexpr size_t kMaxRequest = 4194304;
constexpr size_t kMaxHeaderList = 16 * 1024 * 1024;
constexpr uint32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 16 << 20;
constexpr auto kHandshakeDeadline = std::chrono::seconds(120);
constexpr auto kKeepaliveTime = std::chrono::hours(2);
constexpr auto kKeepaliveTimeout = std::chrono::seconds(20);
constexpr auto kMinPingInterval = std::chrono::minutes(5);
constexpr auto kMinPingIntervalWithoutCalls = std::chrono::hours(2);
constexpr int kMaxPingStrikes = 2;
// Bytes of request messages held by all connections together while they are
// still arriving; a stream that would go over it is refused.
constexpr size_t kHeldLimit = size_t{1} << 30;
std::atomic<size_t> held{0};

const CallStatus kNoMessage{13, "grpc: error unmarshalling request: EOF"};

nghttp2_nv header(std::string_view name, std::string_view value) {
  return {const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(name.data())),
          const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

struct Stream {
  std::string path, contentType, encoding;
  size_t headerBytes = 0;
  bool refused = false;     // reset by the server: nothing more is looked at
  bool answered = false;    // the final answer has been submitted
  bool clientDone = false;  // the client has ended its side
  bool calling = false;     // handed to the service, reply not yet submitted
  std::string message;      // length prefix and message, as they arrive
  size_t held = 0;          // bytes of it counted against the limit of all
  size_t replySent = 0;     // bytes of the reply message written
};

class GrpcConnection : public std::enable_shared_from_this<GrpcConnection> {
 public:
  GrpcConnection(Strand strand, int fd, notificationServer& impl)
      : socket_(strand), handshakeTimer_(strand), keepaliveTimer_(strand), impl_(impl) {
    boost::system::error_code ec;
    socket_.assign(tcp::v6(), fd, ec);
    if (ec) ::close(fd);
  }

  ~GrpcConnection() {
    if (session_) nghttp2_session_del(session_);
    for (auto& [id, s] : streams_) release(*s);
  }

  Strand executor() { return socket_.get_executor(); }

  void start() {
    if (!socket_.is_open()) return;
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, onFrameSend);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
    // Closed streams are not kept: without a stream limit the session would
    // keep every one of them for the life of the connection.
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_closed_streams(opt, 1);
    const int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) {
      session_ = nullptr;
      return close();
    }
    // The server's SETTINGS go out first, before anything is read.
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderList)},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    lastReceived_ = Clock::now();
    flush();
    auto self = shared_from_this();
    asio::co_spawn(socket_.get_executor(), readLoop(self), asio::detached);
    asio::co_spawn(socket_.get_executor(), handshakeDeadline(self), asio::detached);
    asio::co_spawn(socket_.get_executor(), keepalive(self), asio::detached);
  }

 private:
  static GrpcConnection& of(void* user) { return *static_cast<GrpcConnection*>(user); }

  static asio::awaitable<void> readLoop(std::shared_ptr<GrpcConnection> self) {
    uint8_t buf[16384];
    for (;;) {
      boost::system::error_code ec;
      const size_t n =
          co_await self->socket_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || self->closed_) break;
      self->lastReceived_ = Clock::now();
      // The frame behind the client's preface must be SETTINGS; otherwise
      // the connection is closed with nothing more sent.
      constexpr size_t kFirstFrameType = 24 + 3;
      if (self->received_ <= kFirstFrameType && self->received_ + n > kFirstFrameType &&
          buf[kFirstFrameType - self->received_] != NGHTTP2_SETTINGS)
        break;
      self->received_ += n;
      self->receiving_ = true;
      const ssize_t rv = nghttp2_session_mem_recv(self->session_, buf, n);
      self->receiving_ = false;
      // A fatal fault (a wrong preface, a first frame that is not SETTINGS,
      // a flood) closes the connection without another word.
      if (rv < 0) break;
      self->flush();
      if (self->closed_) co_return;
    }
    self->close();
  }

  static asio::awaitable<void> handshakeDeadline(std::shared_ptr<GrpcConnection> self) {
    self->handshakeTimer_.expires_after(kHandshakeDeadline);
    boost::system::error_code ec;
    co_await self->handshakeTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !self->handshakeDone_) self->close();
  }

  // After two hours in which nothing was received, a PING; nothing received
  // within 20 s after it closes the connection.
  static asio::awaitable<void> keepalive(std::shared_ptr<GrpcConnection> self) {
    for (;;) {
      boost::system::error_code ec;
      self->keepaliveTimer_.expires_at(self->lastReceived_ + kKeepaliveTime);
      co_await self->keepaliveTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec || self->closed_) co_return;
      if (Clock::now() - self->lastReceived_ < kKeepaliveTime) continue;
      const auto pinged = Clock::now();
      nghttp2_submit_ping(self->session_, NGHTTP2_FLAG_NONE, nullptr);
      self->flush();
      self->keepaliveTimer_.expires_after(kKeepaliveTimeout);
      co_await self->keepaliveTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec || self->closed_) co_return;
      if (self->lastReceived_ < pinged) {
        self->close();
        co_return;
      }
    }
  }

  // Writes what the session has to send; one write at a time.
  void flush() {
    if (closed_ || writing_) return;
    out_.clear();
    for (;;) {
      const uint8_t* data;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return close();
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      if (out_.size() >= 65536) break;
    }
    if (out_.empty()) {
      if (closeWhenSent_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)))
        close();
      return;
    }
    writing_ = true;
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                        self->writing_ = false;
                        if (ec) return self->close();
                        self->flush();
                      });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    handshakeTimer_.cancel();
    keepaliveTimer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  Stream* stream(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static void release(Stream& s) {
    held.fetch_sub(s.held, std::memory_order_relaxed);
    s.held = 0;
    std::string().swap(s.message);
  }

  // ------------------------------------------------------------ answers

  void answer(int32_t id, Stream& s, int httpStatus, const CallStatus& status) {
    s.answered = true;
    release(s);
    const std::string code = std::to_string(status.code);
    const std::string httpCode = std::to_string(httpStatus);
    const std::string message = encodeGrpcMessage(status.message);
    nghttp2_nv nva[4] = {header(":status", httpCode), header("content-type", "application/grpc"),
                         header("grpc-status", code), header("grpc-message", message)};
    nghttp2_submit_response(session_, id, nva, message.empty() ? 3 : 4, nullptr);
  }

  void answerOk(int32_t id, Stream& s) {
    s.answered = true;
    nghttp2_nv nva[2] = {header(":status", "200"), header("content-type", "application/grpc")};
    nghttp2_data_provider reply{};
    reply.read_callback = readReply;
    nghttp2_submit_response(session_, id, nva, 2, &reply);
  }

  // The reply: an empty message (its length prefix alone), then trailers.
  static ssize_t readReply(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* user) {
    Stream* s = of(user).stream(id);
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const size_t n = std::min<size_t>(5 - s->replySent, length);
    std::fill(buf, buf + n, 0);
    s->replySent += n;
    if (s->replySent == 5) {
      *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      nghttp2_nv trailers[] = {header("grpc-status", "0")};
      nghttp2_submit_trailer(session, id, trailers, 1);
    }
    return static_cast<ssize_t>(n);
  }

  // ------------------------------------------------------------ calls

  // The request headers are complete.
  void headersDone(int32_t id, Stream& s) {
    if (s.refused) return;
    if (auto early = answerForHeaders({s.path, s.contentType, s.encoding}))
      answer(id, s, early->httpStatus, early->status);
  }

  void data(int32_t id, Stream& s, const uint8_t* p, size_t n) {
    if (s.refused || s.answered || s.calling) return;  // a second message is not read
    const size_t want = s.message.size() < 5 ? 5 - s.message.size() : 0;
    const size_t head = std::min(want, n);
    s.message.append(reinterpret_cast<const char*>(p), head);
    p += head;
    n -= head;
    if (s.message.size() < 5) return;
    const auto* prefix = reinterpret_cast<const uint8_t*>(s.message.data());
    const size_t length = size_t{prefix[1]} << 24 | size_t{prefix[2]} << 16 | size_t{prefix[3]} << 8 | prefix[4];
    if (length > kMaxRequest)
      return answer(id, s, 200, {8, "grpc: received message larger than max (" + std::to_string(length) + " vs. " +
                                        std::to_string(kMaxRequest) + ")"});
    const size_t take = std::min(n, 5 + length - s.message.size());
    if (s.held == 0 && length > 0) {
      if (held.fetch_add(5 + length, std::memory_order_relaxed) + 5 + length > kHeldLimit) {
        held.fetch_sub(5 + length, std::memory_order_relaxed);
        s.refused = true;
        release(s);
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
        return;
      }
      s.held = 5 + length;
      s.message.reserve(5 + length);
    }
    s.message.append(reinterpret_cast<const char*>(p), take);
    if (s.message.size() == 5 + length) call(id, s);
  }

  void call(int32_t id, Stream& s) {
    const uint8_t flag = static_cast<uint8_t>(s.message[0]);
    if (flag == 1) return answer(id, s, 200, {13, "grpc: compressed flag set with identity or empty encoding"});
    if (flag != 0) return answer(id, s, 200, {13, "grpc: received unexpected payload format " + std::to_string(flag)});
    NotificationGrpcRequest req;
    const std::string_view body = std::string_view(s.message).substr(5);
    if (!req.ParseFromArray(body.data(), static_cast<int>(body.size())))
      return answer(id, s, 200, {13, "grpc: error unmarshalling request: " + decodeFailure(body)});
    release(s);
    s.calling = true;
    auto self = shared_from_this();
    impl_.SendGrpcNotification(std::move(req), [self, id] {
      auto finish = [self, id] {
        Stream* st = self->stream(id);
        if (self->closed_ || !st || st->answered) return;
        st->calling = false;
        self->answerOk(id, *st);
        // Replies to calls read together go out together, after the read.
        if (!self->receiving_) self->flush();
      };
      // Done at once on this connection's strand, or later from elsewhere.
      if (self->socket_.get_executor().running_in_this_thread()) finish();
      else asio::post(self->socket_.get_executor(), finish);
    });
  }

  // ------------------------------------------------------------ nghttp2

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      GrpcConnection& c = of(user);
      c.streams_[frame->hd.stream_id] = std::make_unique<Stream>();
    }
    return 0;
  }

  static int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    GrpcConnection& c = of(user);
    const int32_t id = frame->hd.stream_id;
    Stream* s = c.stream(id);
    if (!s || s->refused) return 0;
    // Counted as HTTP/2 counts a header list: name, value and 32 each.
    s->headerBytes += namelen + valuelen + 32;
    if (s->headerBytes > kMaxHeaderList) {
      s->refused = true;
      s->path.clear();
      s->contentType.clear();
      s->encoding.clear();
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_FRAME_SIZE_ERROR);
      return 0;
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers are not looked at
    if (n == ":path") s->path = v;
    else if (n == "content-type") s->contentType = v;
    else if (n == "grpc-encoding") s->encoding = v;
    return 0;
  }

  static int onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    GrpcConnection& c = of(user);
    if (Stream* s = c.stream(id)) c.data(id, *s, data, len);
    return 0;
  }

  static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    GrpcConnection& c = of(user);
    const int32_t id = frame->hd.stream_id;
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK) && !c.handshakeDone_) {
          c.handshakeDone_ = true;
          c.handshakeTimer_.cancel();
          // A larger connection window once the client has set up.
          nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
        }
        break;
      case NGHTTP2_PING:
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) c.pingReceived(session);
        break;
      case NGHTTP2_HEADERS:
        if (Stream* s = c.stream(id)) {
          if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) c.headersDone(id, *s);
        }
        break;
      default:
        break;
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      if (Stream* s = c.stream(id)) {
        s->clientDone = true;
        // The client ended its side without a whole message.
        if (!s->refused && !s->answered && !s->calling) c.answer(id, *s, 200, kNoMessage);
      }
    }
    return 0;
  }

  // Each PING is answered (by the session). One that comes too soon after
  // the previous one is a strike: sooner than 5 minutes while a call is in
  // progress, sooner than 2 hours while none is. Strikes are cleared by
  // response headers or data sent since; a third strike ends the connection.
  void pingReceived(nghttp2_session* session) {
    const auto now = Clock::now();
    if (resetPingStrikes_) {
      resetPingStrikes_ = false;
      pingStrikes_ = 0;
    } else if (pinged_) {
      const auto minimum = streams_.empty() ? Clock::duration(kMinPingIntervalWithoutCalls)
                                            : Clock::duration(kMinPingInterval);
      if (lastPing_ + minimum > now) ++pingStrikes_;
    }
    lastPing_ = now;
    pinged_ = true;
    if (pingStrikes_ > kMaxPingStrikes && !goingAway_) {
      goingAway_ = true;
      static const char kDebug[] = "too_many_pings";
      nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session),
                            NGHTTP2_ENHANCE_YOUR_CALM, reinterpret_cast<const uint8_t*>(kDebug), sizeof kDebug - 1);
    }
  }

  static int onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    GrpcConnection& c = of(user);
    const int32_t id = frame->hd.stream_id;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA:
        c.resetPingStrikes_ = true;
        // An answer given before the client finished sending: the rest of
        // its request is not wanted.
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
          Stream* s = c.stream(id);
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
    GrpcConnection& c = of(user);
    auto it = c.streams_.find(id);
    if (it != c.streams_.end()) {
      release(*it->second);
      c.streams_.erase(it);
    }
    return 0;
  }

  Socket socket_;
  asio::steady_timer handshakeTimer_;
  asio::steady_timer keepaliveTimer_;
  notificationServer& impl_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::unique_ptr<Stream>> streams_;
  std::string out_;
  bool writing_ = false;
  bool receiving_ = false;  // inside the session's handling of bytes read
  bool closed_ = false;
  bool closeWhenSent_ = false;
  uint64_t received_ = 0;  // bytes read from the client so far
  bool handshakeDone_ = false;
  Clock::time_point lastReceived_;
  // Ping policy.
  bool pinged_ = false;
  bool resetPingStrikes_ = false;
  bool goingAway_ = false;
  int pingStrikes_ = 0;
  Clock::time_point lastPing_;
};

bool isGrpcContentType(std::string_view type) {
  constexpr std::string_view kGrpc = "application/grpc";
  if (type.substr(0, kGrpc.size()) != kGrpc) return false;
  return type.size() == kGrpc.size() || type[kGrpc.size()] == '+' || type[kGrpc.size()] == ';';
}

}  // namespace

void serveGrpcConnection(asio::io_context& io, int fd, notificationServer& impl) {
  auto conn = std::make_shared<GrpcConnection>(asio::make_strand(io), fd, impl);
  asio::post(conn->executor(), [conn] { conn->start(); });
}

}  // namespace nr

namespace nr {

std::optional<EarlyAnswer> answerForHeaders(const CallHeaders& h) {
  if (!isGrpcContentType(h.contentType))
    return EarlyAnswer{415, {3, "invalid gRPC request content-type " + quoted(h.contentType)}};
  if (auto answer = answerForPath(h.path)) return EarlyAnswer{200, {answer->code, answer->message}};
  if (!h.encoding.empty() && h.encoding != "identity")
    return EarlyAnswer{200, {12, "grpc: Decompressor is not installed for grpc-encoding " + quoted(h.encoding)}};
  return std::nullopt;
}

std::string encodeGrpcMessage(std::string_view message) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(message.size());
  for (unsigned char c : message) {
    if (c >= 0x20 && c <= 0x7E && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string decodeFailure(std::string_view bytes) {
  // Top-level string fields are 1 to 4, those of the user 1 and 2.
  std::function<std::string(std::string_view, bool)> walk = [&](std::string_view in, bool user) -> std::string {
    size_t i = 0;
    auto varint = [&](uint64_t& v) {
      v = 0;
      for (int shift = 0; shift < 64; shift += 7) {
        if (i >= in.size()) return false;
        const uint8_t b = static_cast<uint8_t>(in[i++]);
        v |= static_cast<uint64_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) return true;
      }
      return false;
    };
    while (i < in.size()) {
      uint64_t key;
      if (!varint(key) || (key >> 3) == 0) return "proto: cannot parse invalid wire-format data";
      const uint64_t field = key >> 3, type = key & 7;
      if (type == 0) {
        uint64_t v;
        if (!varint(v)) return "proto: cannot parse invalid wire-format data";
      } else if (type == 1 || type == 5) {
        const size_t n = type == 1 ? 8 : 4;
        if (in.size() - i < n) return "proto: cannot parse invalid wire-format data";
        i += n;
      } else if (type == 2) {
        uint64_t n;
        if (!varint(n) || n > in.size() - i) return "proto: cannot parse invalid wire-format data";
        std::string_view value = in.substr(i, n);
        i += n;
        const bool text = user ? field <= 2 : field <= 4;
        if (text && !validUtf8(value)) return "string field contains invalid UTF-8";
        if (!user && field == 7) {
          std::string inner = walk(value, true);
          if (!inner.empty()) return inner;
        }
      } else {
        return "proto: cannot parse invalid wire-format data";
      }
    }
    return "";
  };
  std::string reason = walk(bytes, false);
  return reason.empty() ? "proto: cannot parse invalid wire-format data" : reason;
}

}  // namespace nr

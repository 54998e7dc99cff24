#include "servegrpc/grpc_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <google/protobuf/stubs/logging.h>
#include <grpc/compression.h>
#include <grpc/support/log.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/accept_errors.h"
#include "core/console.h"
#include "core/utf8.h"
#include "servegrpc/header_guard.h"
#include "servegrpc/notification_server.h"

// Exported by grpc core: the incoming message encoding of a call and the flags
// of the message last received on it.
grpc_compression_algorithm grpc_call_test_only_get_compression_algorithm(grpc_call* call);
uint32_t grpc_call_test_only_get_message_flags(grpc_call* call);

namespace nr {

namespace {

constexpr size_t kMaxRequest = 4194304;
// Set by grpc core on a received message whose compressed flag is set.
constexpr uint32_t kMessageCompressed = 0x80000000u;

std::string decodeFailure(const grpc::ByteBuffer& buf);

// What the server answers itself before reading a call's message: unknown
// paths and compressed calls.
std::optional<grpc::Status> answerBeforeReading(const std::string& path, grpc_call* call) {
  if (auto answer = answerForPath(path))
    return grpc::Status(static_cast<grpc::StatusCode>(answer->code), answer->message);
  const grpc_compression_algorithm alg = grpc_call_test_only_get_compression_algorithm(call);
  if (alg != GRPC_COMPRESS_NONE) {
    const char* name = "unknown";
    grpc_compression_algorithm_name(alg, &name);
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                        "grpc: Decompressor is not installed for grpc-encoding " + quoted(name));
  }
  return std::nullopt;
}

// Checks and decodes the call's message; the answer when it cannot be used.
std::optional<grpc::Status> decodeRequest(grpc_call* call, grpc::ByteBuffer& message, NotificationGrpcRequest& req) {
  if (grpc_call_test_only_get_message_flags(call) & kMessageCompressed)
    return grpc::Status(grpc::StatusCode::INTERNAL, "grpc: compressed flag set with identity or empty encoding");
  const size_t length = message.Length();
  if (length > kMaxRequest)
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "grpc: received message larger than max (" +
                                                                  std::to_string(length) + " vs. " +
                                                                  std::to_string(kMaxRequest) + ")");
  bool parsed;
  {
    grpc::ProtoBufferReader reader(&message);
    parsed = req.ParseFromZeroCopyStream(&reader);
  }
  if (!parsed)
    return grpc::Status(grpc::StatusCode::INTERNAL, "grpc: error unmarshalling request: " + decodeFailure(message));
  return std::nullopt;
}

const grpc::Status kNoMessage(grpc::StatusCode::INTERNAL, "grpc: error unmarshalling request: EOF");

// One call on any path, driven by the completion queue that its tags come
// back on. The method's own path is decoded and handed to the service; every
// other answer is the server's own.
class Call {
 public:
  Call(grpc::AsyncGenericService& service, grpc::ServerCompletionQueue& cq, notificationServer& impl)
      : service_(service), cq_(cq), impl_(impl), stream_(&ctx_) {
    service_.RequestCall(&ctx_, &stream_, &cq_, &cq_, this);
  }

  // A tag of this call came back.
  void proceed(bool ok) {
    switch (state_) {
      case State::Requested: {
        if (!ok) {  // the server is shutting down
          delete this;
          return;
        }
        new Call(service_, cq_, impl_);  // ready for the next call
        if (auto answer = answerBeforeReading(ctx_.method(), ctx_.c_call())) return finish(*answer);
        state_ = State::Reading;
        stream_.Read(&message_, this);
        return;
      }
      case State::Reading: {
        if (!ok) return finish(kNoMessage);
        NotificationGrpcRequest req;
        if (auto answer = decodeRequest(ctx_.c_call(), message_, req)) return finish(*answer);
        message_.Clear();
        state_ = State::Finishing;
        impl_.SendGrpcNotification(std::move(req), [this] {
          grpc::Slice empty("", 0);
          reply_ = grpc::ByteBuffer(&empty, 1);
          stream_.WriteAndFinish(reply_, grpc::WriteOptions(), grpc::Status::OK, this);
        });
        return;
      }
      case State::Finishing:
        delete this;
        return;
    }
  }

 private:
  enum class State { Requested, Reading, Finishing };

  void finish(const grpc::Status& status) {
    state_ = State::Finishing;
    stream_.Finish(status, this);
  }

  grpc::AsyncGenericService& service_;
  grpc::ServerCompletionQueue& cq_;
  notificationServer& impl_;
  grpc::GenericServerContext ctx_;
  grpc::GenericServerAsyncReaderWriter stream_;
  grpc::ByteBuffer message_;
  grpc::ByteBuffer reply_;
  State state_ = State::Requested;
};

void serveQueue(grpc::ServerCompletionQueue* cq) {
  void* tag;
  bool ok;
  while (cq->Next(&tag, &ok)) static_cast<Call*>(tag)->proceed(ok);
}

// Which part of a request is wrong, for the unmarshalling error: a walk over
// the wire format that stops at the first fault.
std::string decodeFailure(const grpc::ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  (void)buf.Dump(&slices);
  std::string bytes;
  for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());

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

// grpc's and protobuf's own diagnostics: errors only, and at most a few lines
// a second, so that no client can flood standard error.
bool diagnosticAllowed() {
  static std::mutex mu;
  static auto windowStart = std::chrono::steady_clock::now();
  static int count = 0;
  std::lock_guard lock(mu);
  const auto now = std::chrono::steady_clock::now();
  if (now - windowStart >= std::chrono::seconds(1)) {
    windowStart = now;
    count = 0;
  }
  return ++count <= 5;
}

void grpcLog(gpr_log_func_args* args) {
  if (args->severity < GPR_LOG_SEVERITY_ERROR || !diagnosticAllowed()) return;
  logLine(std::string("grpc: ") + args->message);
}

void protobufLog(google::protobuf::LogLevel level, const char* /*file*/, int /*line*/, const std::string& message) {
  if (level < google::protobuf::LOGLEVEL_ERROR || !diagnosticAllowed()) return;
  // Parse failures are answered to the caller; they are not the server's.
  if (message.find("parsing a protocol buffer") != std::string::npos) return;
  logLine("protobuf: " + message);
}

// The listening socket: IPv6 with IPv4 mapped in, or IPv4 alone where the
// machine has no IPv6.
int openListener(unsigned short port, std::string& err) {
  auto fail = [&](const char* op, int fd) {
    err = std::string("listen tcp :") + std::to_string(port) + ": " + op + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  };
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1, zero = 0;
  if (fd >= 0) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail("bind", fd);
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket", fd);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail("bind", fd);
  }
  if (::listen(fd, SOMAXCONN) != 0) return fail("listen", fd);
  return fd;
}

constexpr int kMaxHeaderList = 16 * 1024 * 1024;

void acceptLoop(int listener, unsigned short port, grpc::experimental::ExternalConnectionAcceptor* acceptor) {
  using namespace std::chrono_literals;
  auto pause = 5ms;
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (!isPassingAcceptError(e)) {
        ::close(listener);
        fatal("faild to server gRPC server : accept tcp [::]:" + std::to_string(port) + ": " + std::strerror(e));
      }
      if (e != EINTR) {
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::milliseconds>(pause * 2, 1s);
      }
      continue;
    }
    pause = 5ms;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // grpc holds a header block whole until it ends, whatever its size.
    guardConnection(fd, kMaxHeaderList);
    grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters params;
    params.listener_fd = listener;
    params.fd = fd;
    acceptor->HandleNewConnection(&params);
  }
}

}  // namespace

std::string quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::optional<PathAnswer> answerForPath(std::string_view path) {
  if (path == kMethodPath) return std::nullopt;
  std::string_view rest = path;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  const size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos) return PathAnswer{12, "malformed method name: " + quoted(path)};
  const std::string service(rest.substr(0, slash));
  const std::string method(rest.substr(slash + 1));
  if (service != "NotificationGrpcService") return PathAnswer{12, "unknown service " + service};
  return PathAnswer{12, "unknown method " + method + " for service " + service};
}

Error StartGRPCServer(Registry& ws, AsyncMutex& wsMu, asio::io_context& io, unsigned queues, unsigned short port) {
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  gpr_set_log_function(grpcLog);
  google::protobuf::SetLogHandler(protobufLog);

  std::string err;
  const int listener = openListener(port, err);
  if (listener < 0) return Error("Faild to listen on port " + std::to_string(port) + ": " + err);

  static notificationServer* impl = new notificationServer(wsMu, ws, io);
  static grpc::AsyncGenericService* service = new grpc::AsyncGenericService;

  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(-1);  // the request limit is checked per call
  builder.SetMaxSendMessageSize(INT_MAX);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 2 * 3600 * 1000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20 * 1000);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 5 * 60 * 1000);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 2);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, 120 * 1000);
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, kMaxHeaderList);
  builder.AddChannelArgument(GRPC_ARG_ENABLE_PER_MESSAGE_DECOMPRESSION, 0);
  // Messages are held whole before they are checked: bound what all calls
  // together may hold.
  grpc::ResourceQuota quota("notify-relay");
  quota.Resize(size_t{1} << 30);
  builder.SetResourceQuota(quota);
  auto acceptor = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, grpc::InsecureServerCredentials());
  builder.RegisterAsyncGenericService(service);
  // Calls are served by threads that wait on completion queues and handle
  // what comes back on the same thread.
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> cqs;
  for (unsigned i = 0; i < queues; ++i) cqs.push_back(builder.AddCompletionQueue());
  static std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    ::close(listener);
    return Error("Faild to listen on port " + std::to_string(port) + ": the gRPC server did not start");
  }
  for (auto& cq : cqs) {
    for (int i = 0; i < 64; ++i) new Call(*service, *cq, *impl);
    std::thread(serveQueue, cq.release()).detach();
  }
  std::thread(acceptLoop, listener, port, acceptor.release()).detach();
  return {};
}

}  // namespace nr

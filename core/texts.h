#pragma once
// Every text that the relay writes to its console or puts into an answer and
// that a reader of its output may match on, byte for byte. The spellings are
// the service's own ("notifjcation", "Eroror", "Faild", ...): keep them.
// Parsers that explain what is wrong with input (JSON, multipart, origins)
// keep their explanations next to the checks that produce them; the link to
// other nodes keeps its lines in broker/texts.h.

#include <cstdint>
#include <string>
#include <string_view>

namespace nr::text {

// ---------------------------------------------------------- console lines

// Standard output, when a WebSocket connection has been accepted.
inline std::string userConnected(std::string_view id) {
  std::string s;
  s.reserve(id.size() + 16);
  s.append("User ").append(id).append(" connected\n");
  return s;
}

// Standard output, after the read failure has been logged.
inline std::string userDisconnected(std::string_view id) {
  std::string s;
  s.reserve(id.size() + 20);
  s.append("user ").append(id).append(" Disconnected\n");
  return s;
}

// Logger, when reading from a connection fails; it ends in a blank.
inline std::string readFailed(std::string_view error) {
  std::string s("Eroror reading notification data form ws : ");
  s.append(error).push_back(' ');
  return s;
}

// Standard output, first step of every delivery.
inline void appendSendingNotification(std::string& out, std::string_view userId, std::string_view details) {
  out.append("Sending notifjcation to user ").append(userId).append(" : ").append(details).push_back('\n');
}

// Logger, when a delivery's write fails.
inline std::string deliveryFailed(std::string_view error) {
  return std::string("Error sending notifncation to websocket server: ").append(error);
}

// Fatal lines of the gRPC side.
inline std::string grpcListenFailed(unsigned port, std::string_view error) {
  return "Faild to listen on port " + std::to_string(port) + ": " + std::string(error);
}
inline std::string grpcStartFailed(std::string_view error) {
  return "faild to start grpc server : " + std::string(error);
}
inline std::string grpcServeFailed(unsigned port, std::string_view error) {
  return "faild to server gRPC server : accept tcp [::]:" + std::to_string(port) + ": " + std::string(error);
}
// The listener's own part of a listen failure: "listen tcp :PORT: OP: ERROR".
inline std::string grpcListenError(unsigned port, std::string_view op, std::string_view error) {
  return "listen tcp :" + std::to_string(port) + ": " + std::string(op) + ": " + std::string(error);
}

// Fatal lines of the HTTP side.
inline std::string httpListenFailed(unsigned port, std::string_view op, std::string_view error) {
  return "failed to listen: listen tcp4 :" + std::to_string(port) + ": " + std::string(op) + ": " + std::string(error);
}
inline std::string httpAcceptFailed(unsigned port, std::string_view error) {
  return "accept tcp4 0.0.0.0:" + std::to_string(port) + ": " + std::string(error);
}

// Lines of the operations port and the drain (only with their settings).
inline std::string metricsListenFailed(std::string_view address, std::string_view op, std::string_view error) {
  return "metrics: listen tcp " + std::string(address) + ": " + std::string(op) + ": " + std::string(error);
}
inline std::string metricsAcceptFailed(std::string_view address, std::string_view error) {
  return "metrics: accept tcp " + std::string(address) + ": " + std::string(error);
}
inline std::string apiListenFailed(std::string_view address, std::string_view op, std::string_view error) {
  return "api: listen tcp " + std::string(address) + ": " + std::string(op) + ": " + std::string(error);
}
inline std::string apiAcceptFailed(std::string_view address, std::string_view error) {
  return "api: accept tcp " + std::string(address) + ": " + std::string(error);
}
inline std::string drainStarted(std::string_view signal, uint64_t connections, uint64_t ms) {
  return "drain: " + std::string(signal) + " received: listeners closed, asking " + std::to_string(connections) +
         " connections to end within " + std::to_string(ms) + " ms";
}
inline std::string drainEnded(uint64_t ms, uint64_t forced) {
  return "drain: ended after " + std::to_string(ms) + " ms, " + std::to_string(forced) +
         " connections closed by force";
}

// A WebSocket handshake refused for its token (with the auth setting only).
inline std::string handshakeRefused(std::string_view reason, uint64_t unlogged) {
  std::string s = "websocket: handshake refused: " + std::string(reason);
  if (unlogged > 0) s += " (" + std::to_string(unlogged) + " more since the last such line)";
  return s;
}
// The gRPC answer (code 16) to a call without the caller token.
inline constexpr std::string_view kMissingOrInvalidToken = "missing or invalid token";
// The close frame's reason when a connection's token runs out.
inline constexpr std::string_view kTokenExpired = "token expired";
// ... and when a newer connection of its user pushes it out.
inline constexpr std::string_view kTooManyForUser = "too many connections for this user";

// ---------------------------------------------------------- error texts

inline constexpr std::string_view kWriteIoTimeout = "write: i/o timeout";
inline constexpr std::string_view kWriteTimeout = "websocket: write timeout";
inline constexpr std::string_view kCloseSent = "websocket: close sent";
inline constexpr std::string_view kReadLimit = "websocket: read limit exceeded";
inline constexpr std::string_view kSendQueueFull = "websocket: send queue full";
// A record still queued when its connection ended.
inline constexpr std::string_view kConnectionClosed = "websocket: connection closed";
// The reason in the close frame (1001) that a drain sends.
inline constexpr std::string_view kServerGoingAway = "server shutting down";
inline constexpr std::string_view kUnexpectedEof = "unexpected EOF";

// ---------------------------------------------------------- HTTP answers

inline constexpr std::string_view kInvalidMethod = "Invalid http method";
inline constexpr std::string_view kMethodNotAllowed = "Method Not Allowed";
inline constexpr std::string_view kUpgradeRequired = "Upgrade Required";
inline constexpr std::string_view kHeadTooLarge = "Request Header Fields Too Large";
inline constexpr std::string_view kBodyTooLarge = "Request Entity Too Large";
inline constexpr std::string_view kRequestTimeout = "Request Timeout";
inline constexpr std::string_view kBadGateway = "Bad Gateway";
inline constexpr std::string_view kParseFailed = "Error when parsing request: ";
inline constexpr std::string_view kTooManyConnections =
    "The connection cannot be served because the limit of concurrent connections is exceeded";
inline std::string cannot(std::string_view method, std::string_view path) {
  std::string s("Cannot ");
  s.append(method).push_back(' ');
  s.append(path);
  return s;
}

// ---------------------------------------------------------- gRPC statuses

inline constexpr std::string_view kNoMessage = "grpc: error unmarshalling request: EOF";
inline constexpr std::string_view kUnmarshalFailed = "grpc: error unmarshalling request: ";
inline constexpr std::string_view kCompressedWithoutEncoding =
    "grpc: compressed flag set with identity or empty encoding";
inline std::string unexpectedPayloadFormat(unsigned flag) {
  return "grpc: received unexpected payload format " + std::to_string(flag);
}
inline std::string messageTooLarge(size_t length, size_t limit) {
  return "grpc: received message larger than max (" + std::to_string(length) + " vs. " + std::to_string(limit) + ")";
}
// `quoted` texts below carry their own double quotes and escapes.
inline std::string badContentType(std::string_view quoted) {
  return "invalid gRPC request content-type " + std::string(quoted);
}
inline std::string noDecompressor(std::string_view quoted) {
  return "grpc: Decompressor is not installed for grpc-encoding " + std::string(quoted);
}
inline std::string malformedMethod(std::string_view quoted) { return "malformed method name: " + std::string(quoted); }
inline std::string unknownService(std::string_view service) { return "unknown service " + std::string(service); }
inline std::string unknownMethod(std::string_view method, std::string_view service) {
  return "unknown method " + std::string(method) + " for service " + std::string(service);
}
inline constexpr std::string_view kInvalidWireFormat = "proto: cannot parse invalid wire-format data";
inline constexpr std::string_view kInvalidUtf8 = "string field contains invalid UTF-8";

}  // namespace nr::text

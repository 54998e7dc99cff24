#pragma once
// The answers that the gRPC server gives itself, as pure functions: what a
// call's headers alone decide, the status for a path other than the
// method's, the grpc-message form of a text, and why request bytes do not
// decode.

#include <optional>
#include <string>
#include <string_view>

namespace nr::grpc {

constexpr std::string_view kMethodPath = "/NotificationGrpcService/SendGrpcNotification";

// A status that the server answers a call with.
struct CallStatus {
  int code = 0;
  std::string message;
};

// The status for a request path other than the method's, or nothing for
// the method's own path (with or without its leading '/').
std::optional<CallStatus> answerForPath(std::string_view path);

// The publisher API's service and methods, by index (see RelayMethod).
constexpr std::string_view kRelayService = "notifyrelay.v1.Relay";
enum class RelayMethod { Publish, PublishBatch, Presence };

// The same for the publisher API: the status for a path that names none of
// its methods, or nothing, with `method` set.
std::optional<CallStatus> answerForRelayPath(std::string_view path, RelayMethod& method);

// What a call's request headers alone decide, before any message is read:
// the answer for a wrong content type, an unknown path or a compressed call,
// or nothing when the call may go on.
struct CallHeaders {
  std::string_view path;
  std::string_view contentType;
  std::string_view encoding;  // grpc-encoding, empty when absent
};
struct EarlyAnswer {
  int httpStatus = 200;
  CallStatus status;
};
std::optional<EarlyAnswer> answerForHeaders(const CallHeaders& h);
std::optional<EarlyAnswer> answerForRelayHeaders(const CallHeaders& h, RelayMethod& method);

// A text in double quotes with escapes, for messages.
std::string quoted(std::string_view s);

// The grpc-message form of a status message: bytes outside printable ASCII,
// and '%', percent-encoded.
std::string encodeGrpcMessage(std::string_view message);

// The unmarshalling failure's description for request bytes that do not
// decode: a walk over the wire format that stops at the first fault.
std::string decodeFailure(std::string_view bytes);

}  // namespace nr::grpc

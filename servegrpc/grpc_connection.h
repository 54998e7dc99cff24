#pragma once
// One gRPC client connection: HTTP/2 (nghttp2) over a TCP socket, served on
// the I/O pool. Every call is answered here: the method's own path is decoded
// and handed to the service, every other path and every faulty request gets
// the server's own status.

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nr {

class notificationServer;

// Serves the accepted socket until the connection ends; the descriptor is
// the connection's from now on.
void serveGrpcConnection(boost::asio::io_context& io, int fd, notificationServer& impl);

// A status that the server answers a call with.
struct CallStatus {
  int code = 0;
  std::string message;
};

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

// The grpc-message form of a status message: bytes outside printable ASCII,
// and '%', percent-encoded.
std::string encodeGrpcMessage(std::string_view message);

// The unmarshalling failure's description for request bytes that do not
// decode: a walk over the wire format that stops at the first fault.
std::string decodeFailure(std::string_view bytes);

}  // namespace nr

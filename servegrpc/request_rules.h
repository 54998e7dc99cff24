#pragma once
// The HTTP/2 request rules a stream must keep (RFC 9113 section 8), checked
// here rather than by nghttp2: nghttp2's own checks also insist that an
// http(s) request's :path start with '/', and this server answers a method
// name without it. Everything else is what nghttp2 enforces: a fault resets
// the stream with PROTOCOL_ERROR, a regular field that is not well formed
// is dropped as if it had not been sent.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nr::grpc {

class RequestRules {
 public:
  // One field of the request's header block (trailer: of its trailers).
  // False: reset the stream.
  bool field(std::string_view name, std::string_view value, bool trailer);
  // The block has ended. False: reset the stream.
  bool headersEnd(bool trailer, bool endStream);
  // Request body bytes; false once they pass a declared content-length.
  bool data(size_t n);
  // The client ended the stream; false when the body's length is not the
  // one declared.
  bool end() const;

 private:
  enum : uint32_t {
    kMethod = 1,
    kScheme = 2,
    kPath = 4,
    kAuthority = 8,
    kHost = 16,
    kRegularSeen = 32,  // no pseudo-header may follow
    kConnect = 64,
  };
  bool once(uint32_t flag, std::string_view value);

  uint32_t flags_ = 0;
  int64_t contentLength_ = -1;
  uint64_t received_ = 0;
};

}  // namespace nr::grpc

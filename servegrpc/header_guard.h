#pragma once
// Watches the bytes a gRPC client sends for header blocks that grow without
// end. An HTTP/2 header block (a HEADERS frame and the CONTINUATION frames
// behind it, up to END_HEADERS) is held by the server until it is complete,
// so its size has to be bounded before it reaches the server. Only frame
// headers are looked at; payloads are skipped.

#include <cstddef>
#include <cstdint>

namespace nr {

class HeaderBlockGuard {
 public:
  // The client preface (24 bytes) comes before the first frame.
  static constexpr size_t kPreface = 24;

  explicit HeaderBlockGuard(uint64_t limit) : limit_(limit) {}

  // Takes the next bytes the client sent. False once a header block has grown
  // beyond the limit; it stays false.
  bool feed(const uint8_t* p, size_t n);

 private:
  uint64_t limit_;
  uint64_t skip_ = kPreface;  // bytes still to pass over: the preface, then a payload
  uint8_t head_[9] = {};
  size_t headLen_ = 0;
  uint64_t block_ = 0;  // payload bytes of the header block so far
  bool over_ = false;
};

// From now on the bytes read from this gRPC connection go through a guard;
// a header block over the limit ends the connection. The guard goes when the
// descriptor is closed.
void guardConnection(int fd, uint64_t headerBlockLimit);

}  // namespace nr

#pragma once
// The WebSocket layer as pure functions over bytes: the opening handshake
// test, frame headers in and out, close payloads and the texts of close
// errors. No sockets here.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nr::ws {

enum Opcode : uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

// Close codes with a meaning of their own here.
constexpr uint16_t kCloseProtocolError = 1002;
constexpr uint16_t kCloseNoStatus = 1005;
constexpr uint16_t kCloseAbnormal = 1006;
constexpr uint16_t kCloseTooBig = 1009;

constexpr size_t kMaxControlPayload = 125;
constexpr size_t kMaxFrameHeader = 14;

// Whether a comma-separated header value holds the token, compared without
// regard to letter case, blanks and tabs around tokens ignored.
bool headerHasToken(std::string_view value, std::string_view token);

// The Sec-WebSocket-Accept value for a key, taken exactly as received.
std::string acceptKey(std::string_view key);

struct FrameHeader {
  bool fin = false;
  uint8_t rsv = 0;  // the three RSV bits, RSV1 highest
  uint8_t opcode = 0;
  bool masked = false;
  uint64_t length = 0;
  uint8_t mask[4] = {0, 0, 0, 0};
  size_t size = 0;  // bytes the header takes on the wire
};

// Parses a frame header at the start of the bytes. Returns false when more
// bytes are needed to finish it.
bool parseFrameHeader(const uint8_t* p, size_t n, FrameHeader& h);

// The protocol violations of a client frame, joined with ", " in the order
// they are checked; empty when there are none. messageOpen tells whether a
// fragmented data message is in progress.
std::string frameViolations(const FrameHeader& h, bool messageOpen);

// Unmasks payload bytes in place; offset is the position of p[0] within the
// frame's payload.
void unmask(uint8_t* p, size_t n, const uint8_t mask[4], uint64_t offset);

// Writes the header of an unmasked server frame; returns its size.
size_t writeFrameHeader(uint8_t* out, uint8_t opcode, bool fin, uint64_t length);

// A close frame's payload as received.
struct CloseInfo {
  uint16_t code = kCloseNoStatus;
  std::string text;
  std::string violation;  // set when the code or text is not acceptable
};
CloseInfo parseClosePayload(std::string_view payload);

// The payload of a close frame sent by the server: the code and the text, cut
// so that the whole payload stays within 125 bytes. Code 1005 gives an empty
// payload.
std::string closePayload(uint16_t code, std::string_view text);

// "websocket: close <code><name>[: <text>]".
std::string closeErrorText(uint16_t code, std::string_view text);

}  // namespace nr::ws

#pragma once
// The WebSocket layer over bytes, with no sockets and no timers: the opening
// handshake test, frame headers in and out, the message reader that turns
// client bytes into events, close payloads and the texts of close errors.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nr::websocket {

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
constexpr uint16_t kCloseGoingAway = 1001;
constexpr uint16_t kCloseAbnormal = 1006;
constexpr uint16_t kClosePolicy = 1008;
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

// Reads client frames as a connection sees them: bytes in, one event out per
// call. Data frames come out as pieces of their (unmasked) payload as soon as
// the bytes are there; control frames come out whole, also between the
// fragments of a message. The reader checks every frame header (protocol
// violations, the read limit over the whole message) before any of its
// payload is handed on.
class MessageReader {
 public:
  enum class Kind {
    NeedMore,   // every byte given was used; feed more
    Data,       // a piece of a data message's payload
    Ping,       // payload: the ping's payload
    Pong,       // payload: the pong's payload
    Close,      // close: what the close frame said
    Violation,  // text: the frame's protocol violations; answer with close 1002
    TooBig,     // the message passes the read limit; answer with close 1009 if sendClose
  };
  struct Event {
    Kind kind = Kind::NeedMore;
    std::string_view payload;   // Data, Ping, Pong: unmasked bytes within the buffer fed
    bool first = false;         // Data: the first piece of its message
    bool last = false;          // Data: the last piece of its message
    bool sendClose = false;     // TooBig
    std::string text;           // Violation
    CloseInfo close;            // Close
  };

  explicit MessageReader(uint64_t readLimit) : readLimit_(readLimit) {}

  // Reads from the bytes, unmasking payload in place. `used` is how many of
  // them were taken; the rest must be fed again (with more behind them). A
  // Violation or TooBig ends what the reader can make of the connection.
  Event feed(uint8_t* p, size_t n, size_t& used);

  // Drops the rest of the current data message: its remaining payload is
  // read and checked as usual but not handed on. Control frames between its
  // fragments still come out. Nothing happens when no message is open.
  void skipMessage() {
    if (inMessage()) skipping_ = true;
  }

  // Whether a data message has begun and not ended.
  bool inMessage() const { return frameLeft_ > 0 || !final_; }

 private:
  uint64_t readLimit_;
  uint64_t messageLength_ = 0;
  uint64_t frameLeft_ = 0;    // payload bytes of the current data frame not read yet
  uint8_t mask_[4] = {0, 0, 0, 0};
  uint8_t maskPhase_ = 0;     // position within the frame's payload, modulo 4, for unmasking
  bool final_ = true;         // the current data frame has FIN set
  bool frameOpen_ = false;    // a data frame's header has been read and its piece not yet ended
  bool first_ = false;        // the next piece is the first of its message
  bool skipping_ = false;
};

}  // namespace nr::websocket

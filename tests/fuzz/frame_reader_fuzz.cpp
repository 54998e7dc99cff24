// Any bytes as what a client sends after the handshake, fed to the message
// reader that connections use, in pieces and through a buffer of the
// connection's size: headers, violations, masks, control frames between the
// fragments of a message, the read limit, skipped messages.
//
// Input layout: byte 0 picks the piece size (1 to 64 bytes, or all at once),
// byte 1 the read limit (1 to 255 bytes, or the shipped 65,536) and whether
// each message is skipped after its first piece; the rest is the client's
// bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "websocket/ws_codec.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Kind = nr::websocket::MessageReader::Kind;
  if (size < 2) return 0;
  const size_t piece = data[0] < 64 ? data[0] + 1u : size;
  const uint64_t limit = (data[1] & 0x7F) ? (data[1] & 0x7F) : 65536;
  const bool skip = data[1] & 0x80;
  const uint8_t* wire = data + 2;
  const size_t wireSize = size - 2;

  constexpr size_t kBuffer = 1024;  // as a connection's input buffer
  uint8_t buf[kBuffer];
  size_t begin = 0, end = 0, fed = 0;
  nr::websocket::MessageReader reader(limit);
  bool open = false;
  uint64_t messageBytes = 0;
  for (;;) {
    size_t used = 0;
    const auto ev = reader.feed(buf + begin, end - begin, used);
    check(used <= end - begin);
    begin += used;
    switch (ev.kind) {
      case Kind::NeedMore:
        // Only the head of a frame, or a whole control frame, is held back.
        check(end - begin < nr::websocket::kMaxFrameHeader + nr::websocket::kMaxControlPayload);
        if (fed == wireSize) return 0;
        std::memmove(buf, buf + begin, end - begin);
        end -= begin;
        begin = 0;
        {
          const size_t n = std::min({piece, wireSize - fed, kBuffer - end});
          check(n > 0);
          std::memcpy(buf + end, wire + fed, n);
          end += n;
          fed += n;
        }
        break;
      case Kind::Data:
        check(ev.first == !open);
        if (ev.first) messageBytes = 0;
        messageBytes += ev.payload.size();
        check(messageBytes <= limit);
        check(ev.payload.empty() || (reinterpret_cast<const uint8_t*>(ev.payload.data()) >= buf &&
                                     reinterpret_cast<const uint8_t*>(ev.payload.data()) + ev.payload.size() <= buf + end));
        open = !ev.last;
        check(reader.inMessage() == open);
        if (skip && open) {
          reader.skipMessage();
          open = false;  // its remaining pieces must not come out
        }
        break;
      case Kind::Ping:
      case Kind::Pong:
        check(ev.payload.size() <= nr::websocket::kMaxControlPayload);
        break;
      case Kind::Close:
        check(nr::websocket::closePayload(ev.close.code, "").size() <= nr::websocket::kMaxControlPayload);
        (void)nr::websocket::closeErrorText(ev.close.code, ev.close.text);
        break;
      case Kind::Violation:
        check(!ev.text.empty());
        check(nr::websocket::closePayload(nr::websocket::kCloseProtocolError, ev.text).size() <=
              nr::websocket::kMaxControlPayload);
        return 0;
      case Kind::TooBig:
        return 0;
    }
  }
}

// Any bytes as what a client sends after the handshake, read frame by frame
// the way a connection reads them: headers, violations, masks, control
// frames between the fragments of a message, close payloads.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "realtime/ws_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> buf(data, data + size);
  size_t at = 0;
  bool readFinal = true;
  uint64_t messageLength = 0;
  while (at < buf.size()) {
    nr::websocket::FrameHeader h;
    if (!nr::websocket::parseFrameHeader(buf.data() + at, buf.size() - at, h)) return 0;
    if (h.size < 2 || h.size > nr::websocket::kMaxFrameHeader || h.size > buf.size() - at) std::abort();
    at += h.size;
    const std::string violations = nr::websocket::frameViolations(h, !readFinal);
    if (!violations.empty()) {
      if (nr::websocket::closePayload(nr::websocket::kCloseProtocolError, violations).size() > nr::websocket::kMaxControlPayload) std::abort();
      return 0;
    }
    if (h.length > buf.size() - at) return 0;  // the connection would wait for more
    const size_t len = static_cast<size_t>(h.length);
    nr::websocket::unmask(buf.data() + at, len, h.mask, 0);
    if (h.opcode >= nr::websocket::kClose) {
      if (len > nr::websocket::kMaxControlPayload) std::abort();  // a violation above
      if (h.opcode == nr::websocket::kClose) {
        auto info = nr::websocket::parseClosePayload(std::string(reinterpret_cast<const char*>(buf.data() + at), len));
        (void)nr::websocket::closeErrorText(info.code, info.text);
        return 0;
      }
    } else {
      if (h.opcode != nr::websocket::kContinuation) messageLength = 0;
      readFinal = h.fin;
      messageLength += h.length;
    }
    at += len;
  }
  return 0;
}

/*
 * Converts between WebSocket wire bytes and plain values, keeping no state between calls, so the
 * caller tracks its read position, whether a message is open and how far into a payload it is. On
 * input, parseFrameHeader fills a header, frameViolations judges it, and its mask and length then
 * drive unmask. Close payloads are checked when parsed, while the outgoing side writes the code it
 * is given. Protocol faults come back as text for the caller to act on.
 */
#include "realtime/ws_codec.h"

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <cstring>

#include "core/utf8.h"

namespace nr::ws {

namespace {

// Changes ASCII letters only, whatever the locale; other bytes pass through as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// 1005 is refused here although parseClosePayload reports it for an empty payload: it stands for a
// missing code and may not be sent as one.
bool acceptableCloseCode(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

}  // namespace

bool headerHasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view t = value.substr(0, comma);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (equalsIgnoreCase(t, token)) return true;
    // The last token has no comma after it; without this break, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would never end.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string acceptKey(std::string_view key) {
  namespace bd = boost::beast::detail;
  static constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  bd::sha1_context ctx;
  bd::init(ctx);
  bd::update(ctx, key.data(), key.size());
  // The array's terminating zero is left out, as hashing it would change the digest.
  bd::update(ctx, kGuid, sizeof kGuid - 1);
  unsigned char digest[bd::sha1_context::digest_size];
  bd::finish(ctx, digest);
  std::string out(bd::base64::encoded_size(sizeof digest), '\0');
  out.resize(bd::base64::encode(out.data(), digest, sizeof digest));
  return out;
}

// On false, h may be partly filled; call again from the header's first byte once more input is
// there.
bool parseFrameHeader(const uint8_t* p, size_t n, FrameHeader& h) {
  if (n < 2) return false;
  h.fin = (p[0] & 0x80) != 0;
  h.rsv = static_cast<uint8_t>((p[0] >> 4) & 0x07);
  h.opcode = p[0] & 0x0F;
  h.masked = (p[1] & 0x80) != 0;
  const uint8_t len7 = p[1] & 0x7F;
  size_t at = 2;
  // Lengths are big-endian: 0x81 0xFE 0x01 0x00 gives length 256, and with the four mask bytes a
  // header size of 8.
  if (len7 == 126) {
    if (n < 4) return false;
    h.length = static_cast<uint64_t>(p[2]) << 8 | p[3];
    at = 4;
  } else if (len7 == 127) {
    if (n < 10) return false;
    h.length = 0;
    for (int i = 0; i < 8; ++i) h.length = h.length << 8 | p[2 + i];
    at = 10;
  } else {
    h.length = len7;
  }
  if (h.masked) {
    if (n < at + 4) return false;
    std::memcpy(h.mask, p + at, 4);
    at += 4;
  }
  h.size = at;
  return true;
}

// An unmasked final ping of 200 bytes gives "len > 125 for control, bad MASK".
std::string frameViolations(const FrameHeader& h, bool messageOpen) {
  std::string reasons;
  auto add = [&](std::string_view r) {
    if (!reasons.empty()) reasons += ", ";
    reasons += r;
  };
  if (h.rsv & 0x4) add("RSV1 set");
  if (h.rsv & 0x2) add("RSV2 set");
  if (h.rsv & 0x1) add("RSV3 set");
  switch (h.opcode) {
    case kContinuation:
      if (!messageOpen) add("continuation after FIN");
      break;
    case kText:
    case kBinary:
      if (messageOpen) add("data before FIN");
      break;
    case kClose:
    case kPing:
    case kPong:
      if (h.length > kMaxControlPayload) add("len > 125 for control");
      if (!h.fin) add("FIN not set on control");
      break;
    default:
      add("bad opcode " + std::to_string(h.opcode));
  }
  if (!h.masked) add("bad MASK");
  return reasons;
}

// The offset lets a payload be unmasked in pieces: one starting at offset 5 begins with mask[1].
void unmask(uint8_t* p, size_t n, const uint8_t mask[4], uint64_t offset) {
  for (size_t i = 0; i < n; ++i) p[i] ^= mask[(offset + i) & 3];
}

// The caller provides room for up to 10 bytes. The shortest form is chosen: length 300 is written
// as 126, 0x01, 0x2C.
size_t writeFrameHeader(uint8_t* out, uint8_t opcode, bool fin, uint64_t length) {
  out[0] = static_cast<uint8_t>((fin ? 0x80 : 0) | opcode);
  if (length < 126) {
    out[1] = static_cast<uint8_t>(length);
    return 2;
  }
  if (length <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
  return 10;
}

CloseInfo parseClosePayload(std::string_view payload) {
  CloseInfo info;
  if (payload.size() < 2) return info;
  // The casts to uint8_t matter where char is signed: in 1000 (0x03 0xE8) the second byte would
  // otherwise sign-extend and overwrite the high bits.
  info.code = static_cast<uint16_t>(static_cast<uint8_t>(payload[0]) << 8 | static_cast<uint8_t>(payload[1]));
  info.text = std::string(payload.substr(2));
  if (!acceptableCloseCode(info.code)) {
    info.violation = "bad close code " + std::to_string(info.code);
  } else if (!validUtf8(info.text)) {
    info.violation = "invalid utf8 payload in close frame";
  }
  return info;
}

std::string closePayload(uint16_t code, std::string_view text) {
  // 1005 must not appear on the wire, so it becomes a close frame without a payload.
  if (code == kCloseNoStatus) return {};
  std::string out;
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code & 0xFF));
  out.append(text.substr(0, kMaxControlPayload - 2));
  return out;
}

// A code without a name here keeps just its number, as in "websocket: close 3000".
std::string closeErrorText(uint16_t code, std::string_view text) {
  const char* name = "";
  switch (code) {
    case 1000: name = " (normal)"; break;
    case 1001: name = " (going away)"; break;
    case 1002: name = " (protocol error)"; break;
    case 1003: name = " (unsupported data)"; break;
    case 1005: name = " (no status)"; break;
    case 1006: name = " (abnormal closure)"; break;
    case 1007: name = " (invalid payload data)"; break;
    case 1008: name = " (policy violation)"; break;
    case 1009: name = " (message too big)"; break;
    case 1010: name = " (mandatory extension missing)"; break;
    case 1011: name = " (internal server error)"; break;
    case 1015: name = " (TLS handshake error)"; break;
    default: break;
  }
  std::string out = "websocket: close " + std::to_string(code) + name;
  if (!text.empty()) {
    out += ": ";
    out += text;
  }
  return out;
}

}  // namespace nr::ws

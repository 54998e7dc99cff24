/*
 * Turns raw WebSocket bytes into headers, events and close information, and builds the bytes and
 * texts for the other direction. Control runs through MessageReader::feed: it parses a header,
 * checks it with frameViolations, then either returns a whole control frame or opens a data frame
 * whose payload it unmasks piece by piece. The reader's members carry the open frame, the mask
 * position and the message length from one call to the next, so bytes must be fed in order, with
 * unused ones fed again. The remaining functions keep no state between calls.
 */
#include "websocket/ws_codec.h"

#include <nettle/base64.h>
#include <nettle/sha1.h>

#include <cstring>
#include <limits>

#include "base/utf8.h"

namespace nr::websocket {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Codes such as 1005 and 1006 describe local outcomes and may not appear in a frame, so a peer
// that sends them gets a violation.
bool acceptableCloseCode(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

}  // namespace

bool headerHasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    // With no comma left, npos makes substr take the whole remainder. For "keep-alive, Upgrade"
    // the first pass sees "keep-alive"; the second trims " Upgrade" and matches "upgrade".
    std::string_view t = value.substr(0, comma);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (equalsIgnoreCase(t, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string acceptKey(std::string_view key) {
  static constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  sha1_ctx ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, key.size(), reinterpret_cast<const uint8_t*>(key.data()));
  // The minus one leaves the terminating zero of the literal out of the hash.
  sha1_update(&ctx, sizeof kGuid - 1, reinterpret_cast<const uint8_t*>(kGuid));
  uint8_t digest[SHA1_DIGEST_SIZE];
  sha1_digest(&ctx, sizeof digest, digest);
  char encoded[BASE64_ENCODE_RAW_LENGTH(SHA1_DIGEST_SIZE)];
  base64_encode_raw(encoded, sizeof digest, digest);
  // The 20 digest bytes encode to 28 characters with no terminating zero, so the length has to be
  // passed.
  return std::string(encoded, sizeof encoded);
}

// On false, h may be partly filled and must not be used. The caller retries from the same first
// byte once it has more.
bool parseFrameHeader(const uint8_t* p, size_t n, FrameHeader& h) {
  if (n < 2) return false;
  h.fin = (p[0] & 0x80) != 0;
  h.rsv = static_cast<uint8_t>((p[0] >> 4) & 0x07);
  h.opcode = p[0] & 0x0F;
  h.masked = (p[1] & 0x80) != 0;
  const uint8_t len7 = p[1] & 0x7F;
  size_t at = 2;
  if (len7 == 126) {
    if (n < 4) return false;
    // Lengths are big-endian: bytes 0x01 0x00 give 256.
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

void unmask(uint8_t* p, size_t n, const uint8_t mask[4], uint64_t offset) {
  // Eight bytes at a time: the mask, turned to start at the offset and
  // repeated, is XORed in as one word.
  uint8_t key[8];
  // The key repeats every four bytes. At offset 5 it begins with mask[1], mask[2], mask[3],
  // mask[0].
  for (size_t i = 0; i < 8; ++i) key[i] = mask[(offset + i) & 3];
  uint64_t word;
  // Key and data are both loaded with memcpy, so neither alignment nor the machine's byte order
  // affects the result.
  std::memcpy(&word, key, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= word;
    std::memcpy(p + i, &v, 8);
  }
  // At most seven bytes remain, and i starts at a multiple of 8, so i & 7 continues at the start
  // of the key.
  for (; i < n; ++i) p[i] ^= key[i & 7];
}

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
  // Eight big-endian length bytes follow: 65536 is written as 00 00 00 00 00 01 00 00. The buffer
  // needs room for ten bytes here.
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
  return 10;
}

CloseInfo parseClosePayload(std::string_view payload) {
  CloseInfo info;
  // An empty payload keeps the default 1005, which closePayload turns into an empty payload again
  // for the reply.
  if (payload.size() < 2) return info;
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
  if (code == kCloseNoStatus) return {};
  std::string out;
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code & 0xFF));
  out.append(text.substr(0, kMaxControlPayload - 2));
  return out;
}

// A code without a name shows only its number: 4000 with "bye" gives "websocket: close 4000: bye".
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

MessageReader::Event MessageReader::feed(uint8_t* p, size_t n, size_t& used) {
  used = 0;
  Event ev;
  for (;;) {
    if (frameOpen_) {
      // Payload of the current data frame.
      const size_t take = static_cast<size_t>(std::min<uint64_t>(n - used, frameLeft_));
      // An empty frame ends here with take == 0, which keeps it apart from having run out of
      // input.
      const bool ends = take == frameLeft_;
      if (take == 0 && !ends) return ev;  // NeedMore
      uint8_t* at = p + used;
      used += take;
      frameLeft_ -= take;
      if (ends) frameOpen_ = false;
      const bool messageEnds = ends && final_;
      if (skipping_) {
        maskPhase_ = static_cast<uint8_t>((maskPhase_ + take) & 3);
        // Skipping stops with the message's last frame, not with each fragment, so the next
        // message is delivered again.
        if (messageEnds) skipping_ = false;
        continue;
      }
      unmask(at, take, mask_, maskPhase_);
      // The phase lets a frame be unmasked across calls: after a first piece of 5 bytes, the next
      // starts at mask[1].
      maskPhase_ = static_cast<uint8_t>((maskPhase_ + take) & 3);
      // An empty piece is only worth handing on when it begins or ends a
      // message.
      if (take == 0 && !first_ && !messageEnds) continue;
      ev.kind = Kind::Data;
      ev.payload = std::string_view(reinterpret_cast<const char*>(at), take);
      ev.first = first_;
      ev.last = messageEnds;
      first_ = false;
      return ev;
    }

    FrameHeader h;
    // Nothing of an incomplete header is counted as used, so it is parsed afresh on the next call.
    if (!parseFrameHeader(p + used, n - used, h)) return ev;  // NeedMore
    // No data frame is open here, so !final_ means that the last data frame lacked FIN and a
    // continuation is due.
    const std::string violations = frameViolations(h, !final_);
    if (!violations.empty()) {
      used += h.size;
      ev.kind = Kind::Violation;
      ev.text = violations;
      return ev;
    }
    // The top bit of a 64-bit length must be zero. This case leaves sendClose false, unlike the
    // read limit below.
    if (h.length >> 63) {
      used += h.size;
      ev.kind = Kind::TooBig;
      return ev;
    }

    // frameViolations has already rejected unknown opcodes, so only close, ping and pong get past
    // this test.
    if (h.opcode >= kClose) {
      // A control frame comes out whole (it is at most 125 bytes).
      const size_t len = static_cast<size_t>(h.length);
      // This must come before used moves and before unmasking: the whole frame is fed again, and a
      // second XOR would restore the masked bytes. The caller's buffer must be able to hold a
      // complete control frame, header included.
      if (n - used < h.size + len) return ev;  // NeedMore
      uint8_t* payload = p + used + h.size;
      used += h.size + len;
      unmask(payload, len, h.mask, 0);
      const std::string_view bytes(reinterpret_cast<const char*>(payload), len);
      if (h.opcode == kClose) {
        ev.kind = Kind::Close;
        ev.close = parseClosePayload(bytes);
      } else {
        ev.kind = h.opcode == kPing ? Kind::Ping : Kind::Pong;
        ev.payload = bytes;
      }
      return ev;
    }

    used += h.size;
    // A continuation keeps the running length and first_, so the limit covers all fragments
    // together.
    if (h.opcode != kContinuation) {
      messageLength_ = 0;
      first_ = true;
    }
    // Only data frames reach this, so a ping between fragments does not disturb the message's
    // state.
    final_ = h.fin;
    // Subtracting from the maximum avoids the overflow that adding first could cause.
    if (messageLength_ > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - h.length) {
      ev.kind = Kind::TooBig;
      return ev;
    }
    messageLength_ += h.length;
    // The declared length counts before any payload arrives. With a limit of 100, fragments of 60
    // and 41 fail at the second header; exactly 100 passes.
    if (messageLength_ > readLimit_) {
      ev.kind = Kind::TooBig;
      ev.sendClose = true;
      return ev;
    }
    frameLeft_ = h.length;
    maskPhase_ = 0;
    std::memcpy(mask_, h.mask, 4);
    // The loop goes on into the payload branch, so an empty frame is ended in this same call, even
    // with no input left.
    frameOpen_ = true;
  }
}

}  // namespace nr::websocket

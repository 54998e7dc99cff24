/*
 * Checks the byte-level parts of the WebSocket protocol without a connection: handshake keys and
 * header tokens, frame headers in both directions, masking, and close payloads with their error
 * texts. Parsing a frame header and judging it are separate steps: parseFrameHeader only reports
 * whether the header is complete, and frameViolations then lists what is wrong with it, given
 * whether a message is open.
 */
#include "realtime/ws_codec.h"

#include <gtest/gtest.h>

#include <vector>

namespace nr::websocket {
namespace {

TEST(WsHandshake, AcceptKeyOfTheProtocolExample) {
  EXPECT_EQ(acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The key is a 20-byte SHA-1 digest in base64: 7 groups of 4 characters, whatever the input
  // length.
  EXPECT_EQ(acceptKey("any text at all").size(), 28u);
}

TEST(WsHandshake, HeaderTokens) {
  EXPECT_TRUE(headerHasToken("Upgrade", "upgrade"));
  // The list is split at commas, blanks and tabs around a token are dropped, and letter case is
  // ignored. Tokens must match whole, so "13a" is not "13".
  EXPECT_TRUE(headerHasToken("keep-alive, \tUPGRADE ", "Upgrade"));
  EXPECT_TRUE(headerHasToken("8, 13", "13"));
  EXPECT_FALSE(headerHasToken("8", "13"));
  EXPECT_FALSE(headerHasToken("13a", "13"));
  EXPECT_FALSE(headerHasToken("", "13"));
  EXPECT_FALSE(headerHasToken("websocketx", "websocket"));
}

std::vector<uint8_t> frame(uint8_t b0, uint8_t b1, std::vector<uint8_t> rest = {}) {
  rest.insert(rest.begin(), {b0, b1});
  return rest;
}

TEST(WsFrames, HeaderLengthsAndMask) {
  FrameHeader h;
  // 0x81 is FIN with opcode 1, and 0x85 is the mask bit with length 5. The header size is 2 + 4
  // mask bytes = 6; parsing succeeds though no payload byte is there yet.
  auto f = frame(0x81, 0x85, {1, 2, 3, 4});
  ASSERT_TRUE(parseFrameHeader(f.data(), f.size(), h));
  EXPECT_TRUE(h.fin);
  EXPECT_EQ(h.opcode, kText);
  EXPECT_TRUE(h.masked);
  EXPECT_EQ(h.length, 5u);
  EXPECT_EQ(h.size, 6u);
  EXPECT_FALSE(parseFrameHeader(f.data(), 5, h));  // mask cut short

  // 0xFE is the mask bit with 126, so the length is in the next two bytes: 0x0100 is 256.
  f = frame(0x02, 0xFE, {0x01, 0x00, 9, 9, 9, 9});
  ASSERT_TRUE(parseFrameHeader(f.data(), f.size(), h));
  EXPECT_EQ(h.length, 256u);
  EXPECT_FALSE(h.fin);

  // A 64-bit length with its top bit set is passed on unchanged, so limiting it is up to the
  // caller. The size is 2 + 8 + 4 = 14.
  f = frame(0x82, 0xFF, {0x80, 0, 0, 0, 0, 0, 0, 1, 9, 9, 9, 9});
  ASSERT_TRUE(parseFrameHeader(f.data(), f.size(), h));
  EXPECT_EQ(h.length, 0x8000000000000001ull);
  EXPECT_EQ(h.size, 14u);
}

TEST(WsFrames, Violations) {
  struct Case {
    const char* name;
    uint8_t b0, b1;
    bool messageOpen;
    const char* reasons;
  };
  const Case cases[] = {
      {"good text", 0x81, 0x80, false, ""},
      {"good continuation", 0x00, 0x80, true, ""},
      {"RSV1", 0xC1, 0x80, false, "RSV1 set"},
      {"all RSV bits and no mask", 0xF1, 0x00, false, "RSV1 set, RSV2 set, RSV3 set, bad MASK"},
      {"continuation after FIN", 0x80, 0x80, false, "continuation after FIN"},
      {"data before FIN", 0x82, 0x80, true, "data before FIN"},
      {"long control", 0x89, 0xFE, false, "len > 125 for control"},
      {"fragmented control", 0x09, 0x80, false, "FIN not set on control"},
      {"long fragmented close", 0x08, 0xFE, false, "len > 125 for control, FIN not set on control"},
      {"control inside a message is fine", 0x89, 0x80, true, ""},
      {"bad opcode", 0x83, 0x80, false, "bad opcode 3"},
      {"bad opcode 11", 0x8B, 0x80, false, "bad opcode 11"},
      {"unmasked", 0x81, 0x05, false, "bad MASK"},
  };
  for (const auto& c : cases) {
    // Long enough for the longest header. When b1 is 0xFE, the bytes 0 and 126 are read as a
    // length of 126, one more than a control frame may have.
    std::vector<uint8_t> f = {c.b0, c.b1, 0, 126, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    FrameHeader h;
    ASSERT_TRUE(parseFrameHeader(f.data(), f.size(), h)) << c.name;
    EXPECT_EQ(frameViolations(h, c.messageOpen), c.reasons) << c.name;
  }
}

TEST(WsFrames, UnmaskAcrossPieces) {
  const uint8_t mask[4] = {0x10, 0x20, 0x30, 0x40};
  std::vector<uint8_t> data = {'h', 'e', 'l', 'l', 'o', '!', '!'};
  std::vector<uint8_t> masked = data;
  // XOR with the same mask undoes itself, so this first call masks. The last argument is the
  // position in the payload: the second piece starts at 3, so its first byte uses mask[3] and the
  // next wraps to mask[0].
  unmask(masked.data(), masked.size(), mask, 0);
  unmask(masked.data(), 3, mask, 0);
  unmask(masked.data() + 3, 4, mask, 3);
  EXPECT_EQ(masked, data);
}

TEST(WsFrames, ServerFrameHeaders) {
  uint8_t out[kMaxFrameHeader];
  EXPECT_EQ(writeFrameHeader(out, kText, true, 125), 2u);
  EXPECT_EQ(out[0], 0x81);
  EXPECT_EQ(out[1], 125);
  EXPECT_EQ(writeFrameHeader(out, kContinuation, false, 126), 4u);
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 126);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[3], 126);
  // 65536 is one too many for 16 bits, so 8 length bytes follow in out[2] to out[9], highest
  // first. 0x10000 puts its 1 in out[7].
  EXPECT_EQ(writeFrameHeader(out, kBinary, true, 65536), 10u);
  EXPECT_EQ(out[1], 127);
  EXPECT_EQ(out[7], 1);
  EXPECT_EQ(out[8], 0);
}

TEST(WsClose, PayloadsAndCodes) {
  struct Case {
    std::string payload;
    uint16_t code;
    const char* violation;
  };
  // The code is the first two bytes, highest first: 0x03 0xe9 is 3 * 256 + 233 = 1001. A payload
  // too short for a code gives 1005 without a violation, while 1005 sent as a code is one. A
  // refused code is still reported.
  const Case cases[] = {
      {"", 1005, ""},
      {"\x03", 1005, ""},
      {std::string("\x03\xe9", 2), 1001, ""},
      {std::string("\x03\xe8") + "bye", 1000, ""},
      {std::string("\x03\xed", 2), 1005, "bad close code 1005"},
      {std::string("\x03\xee", 2), 1006, "bad close code 1006"},
      {std::string("\x03\xf7", 2), 1015, "bad close code 1015"},
      {std::string("\x03\xe7", 2), 999, "bad close code 999"},
      {std::string("\x13\x88", 2), 5000, "bad close code 5000"},
      {std::string("\x03\xf3", 2), 1011, ""},
      {std::string("\x03\xf5", 2), 1013, ""},
      {std::string("\x03\xf6", 2), 1014, "bad close code 1014"},
      {std::string("\x0b\xb8", 2), 3000, ""},
      {std::string("\x13\x87", 2), 4999, ""},
      {std::string("\x03\xe8\xff", 3), 1000, "invalid utf8 payload in close frame"},
  };
  for (const auto& c : cases) {
    CloseInfo info = parseClosePayload(c.payload);
    EXPECT_EQ(info.code, c.code);
    EXPECT_EQ(info.violation, c.violation) << c.code;
  }
  // 1005 stands for "no code received", so it is never written out.
  EXPECT_EQ(closePayload(1005, "x"), "");
  EXPECT_EQ(closePayload(1009, ""), std::string("\x03\xf1", 2));
  // A control frame holds at most 125 bytes, so after the 2-byte code the reason is cut to 123.
  EXPECT_EQ(closePayload(1002, std::string(200, 'r')).size(), 125u);
}

TEST(WsClose, ErrorTexts) {
  EXPECT_EQ(closeErrorText(1001, ""), "websocket: close 1001 (going away)");
  EXPECT_EQ(closeErrorText(1005, ""), "websocket: close 1005 (no status)");
  EXPECT_EQ(closeErrorText(1006, "unexpected EOF"), "websocket: close 1006 (abnormal closure): unexpected EOF");
  EXPECT_EQ(closeErrorText(1000, "bye"), "websocket: close 1000 (normal): bye");
  EXPECT_EQ(closeErrorText(1015, ""), "websocket: close 1015 (TLS handshake error)");
  // Codes without a known name get no parentheses; a reason, if there is one, still follows the
  // colon.
  EXPECT_EQ(closeErrorText(1012, ""), "websocket: close 1012");
  EXPECT_EQ(closeErrorText(4000, "app"), "websocket: close 4000: app");
}

}  // namespace
}  // namespace nr::websocket

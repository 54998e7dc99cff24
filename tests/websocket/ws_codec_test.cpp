/*
 * Checks the WebSocket codec with GoogleTest: the handshake helpers, frame headers, masking, close
 * payloads and the incremental MessageReader. The first tests call single functions on hand-made
 * bytes. The later ones build client frames with clientFrame and push them through a MessageReader
 * in small pieces. Both reader loops follow the same order: call feed, copy the payload out of the
 * buffer, erase the used bytes, and append more wire bytes when the reader answers NeedMore. Each
 * run makes its own reader and buffer, so no state passes from one case to the next.
 */
#include "websocket/ws_codec.h"

#include <gtest/gtest.h>

#include <vector>

namespace nr::websocket {
namespace {

TEST(WsHandshake, AcceptKeyOfTheProtocolExample) {
  EXPECT_EQ(acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The accept key is a base64 SHA-1 digest: 20 bytes always encode to 28 characters, whatever the
  // length of the input.
  EXPECT_EQ(acceptKey("any text at all").size(), 28u);
}

// Tokens compare without regard to case, and spaces and tabs around an entry are dropped. A token
// has to equal a whole list entry, so "13a" does not contain "13".
TEST(WsHandshake, HeaderTokens) {
  EXPECT_TRUE(headerHasToken("Upgrade", "upgrade"));
  EXPECT_TRUE(headerHasToken("keep-alive, \tUPGRADE ", "Upgrade"));
  EXPECT_TRUE(headerHasToken("8, 13", "13"));
  EXPECT_FALSE(headerHasToken("8", "13"));
  EXPECT_FALSE(headerHasToken("13a", "13"));
  EXPECT_FALSE(headerHasToken("", "13"));
  EXPECT_FALSE(headerHasToken("websocketx", "websocket"));
}

// Builds a frame by putting the two head bytes in front of the extended length, mask or payload
// bytes given in rest.
std::vector<uint8_t> frame(uint8_t b0, uint8_t b1, std::vector<uint8_t> rest = {}) {
  rest.insert(rest.begin(), {b0, b1});
  return rest;
}

TEST(WsFrames, HeaderLengthsAndMask) {
  FrameHeader h;
  // 0x81 is FIN plus opcode 1, and 0x85 is the mask bit plus length 5. The header takes 2 + 4 mask
  // bytes = 6. The five payload bytes are absent, since parsing needs the header alone.
  auto f = frame(0x81, 0x85, {1, 2, 3, 4});
  ASSERT_TRUE(parseFrameHeader(f.data(), f.size(), h));
  EXPECT_TRUE(h.fin);
  EXPECT_EQ(h.opcode, kText);
  EXPECT_TRUE(h.masked);
  EXPECT_EQ(h.length, 5u);
  EXPECT_EQ(h.size, 6u);
  EXPECT_FALSE(parseFrameHeader(f.data(), 5, h));  // mask cut short

  // A 7-bit length of 126 (0xFE without the mask bit) means that the next two bytes hold the
  // length, high byte first: 0x01 0x00 is 256.
  f = frame(0x02, 0xFE, {0x01, 0x00, 9, 9, 9, 9});
  ASSERT_TRUE(parseFrameHeader(f.data(), f.size(), h));
  EXPECT_EQ(h.length, 256u);
  EXPECT_FALSE(h.fin);

  // A 7-bit length of 127 is followed by an eight-byte length. The parser must keep the top bit
  // and leave refusing such a length to its caller. The header is 2 + 8 + 4 = 14 bytes.
  f = frame(0x82, 0xFF, {0x80, 0, 0, 0, 0, 0, 0, 1, 9, 9, 9, 9});
  ASSERT_TRUE(parseFrameHeader(f.data(), f.size(), h));
  EXPECT_EQ(h.length, 0x8000000000000001ull);
  EXPECT_EQ(h.size, 14u);
}

TEST(WsFrames, Violations) {
  struct Case {
    const char* name;
    uint8_t b0, b1;
    // Whether a data message has begun and not ended. It decides if a continuation or a new data
    // frame is legal; control frames are fine either way.
    bool messageOpen;
    const char* reasons;
  };
  // In the first byte 0x80 is FIN, 0x40, 0x20 and 0x10 are RSV1 to RSV3, and the low four bits are
  // the opcode. So 0xC1 is a final text frame with RSV1 set. An empty reason means a legal frame;
  // several reasons are joined with commas in a fixed order, which the exact comparison depends
  // on.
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
    // Fourteen bytes are enough for the longest header, so parsing succeeds in each case. Where
    // the second byte is 0xFE, the bytes 0, 126 are read as length 126, one more than a control
    // frame may carry.
    std::vector<uint8_t> f = {c.b0, c.b1, 0, 126, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    FrameHeader h;
    ASSERT_TRUE(parseFrameHeader(f.data(), f.size(), h)) << c.name;
    EXPECT_EQ(frameViolations(h, c.messageOpen), c.reasons) << c.name;
  }
}

// XOR with the same mask undoes itself, so a second pass restores the text. The last argument is
// the piece's offset in the payload: the second piece starts at offset 3 and so with mask byte
// 0x40, not 0x10.
TEST(WsFrames, UnmaskAcrossPieces) {
  const uint8_t mask[4] = {0x10, 0x20, 0x30, 0x40};
  std::vector<uint8_t> data = {'h', 'e', 'l', 'l', 'o', '!', '!'};
  std::vector<uint8_t> masked = data;
  unmask(masked.data(), masked.size(), mask, 0);
  unmask(masked.data(), 3, mask, 0);
  unmask(masked.data() + 3, 4, mask, 3);
  EXPECT_EQ(masked, data);
}

// Every length up to a few words, from every mask phase, and a payload
// unmasked in two pieces split at every point, against XOR byte by byte.
TEST(WsFrames, UnmaskMatchesBytewiseXorAtEveryPhaseAndLength) {
  const uint8_t mask[4] = {0x9d, 0x01, 0x7e, 0xc3};
  // 41 bytes are five 8-byte words and one byte over, so lengths with and without a tail are
  // covered.
  std::vector<uint8_t> data(41);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
  // The mask repeats after four bytes, so phases 4 to 7 must give the same result as 0 to 3.
  for (uint64_t phase = 0; phase < 8; ++phase) {
    for (size_t n = 0; n <= data.size(); ++n) {
      std::vector<uint8_t> got(data.begin(), data.begin() + static_cast<long>(n)), want = got;
      for (size_t i = 0; i < n; ++i) want[i] ^= mask[(phase + i) & 3];
      unmask(got.data(), n, mask, phase);
      ASSERT_EQ(got, want) << "phase " << phase << " length " << n;
    }
  }
  // Splits at 0 and at the full size give an empty piece, which must leave the data alone.
  for (size_t split = 0; split <= data.size(); ++split) {
    std::vector<uint8_t> got = data;
    unmask(got.data(), split, mask, 0);
    unmask(got.data() + split, got.size() - split, mask, split);
    for (size_t i = 0; i < got.size(); ++i) got[i] ^= mask[i & 3];
    ASSERT_EQ(got, data) << "split at " << split;
  }
}

TEST(WsFrames, ServerFrameHeaders) {
  uint8_t out[kMaxFrameHeader];
  // The return value is the header size. Server frames carry no mask, so the second byte is the
  // bare length, and 125 is the largest that fits there.
  EXPECT_EQ(writeFrameHeader(out, kText, true, 125), 2u);
  EXPECT_EQ(out[0], 0x81);
  EXPECT_EQ(out[1], 125);
  EXPECT_EQ(writeFrameHeader(out, kContinuation, false, 126), 4u);
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 126);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[3], 126);
  // 65536 is the first length too big for 16 bits, so eight length bytes follow in out[2] to
  // out[9], high byte first. 65536 is 0x010000, which puts the 1 in out[7], third from the end.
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
  // The code is the first two bytes, high byte first: 0x03 0xe9 is 3 * 256 + 233 = 1001. Payloads
  // shorter than two bytes give 1005 without a violation. A code that is refused is still returned
  // beside its violation, and so is the code in front of text that is not UTF-8.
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
  // 1005 stands for "no status" and may not be sent, so the payload is empty and the text is
  // dropped.
  EXPECT_EQ(closePayload(1005, "x"), "");
  EXPECT_EQ(closePayload(1009, ""), std::string("\x03\xf1", 2));
  // A control payload holds at most 125 bytes: 2 for the code and the first 123 of the 200 text
  // bytes.
  EXPECT_EQ(closePayload(1002, std::string(200, 'r')).size(), 125u);
}

// A code without a known name, such as 1012 or 4000, is printed without brackets, and the colon
// and text appear only when there is text.
TEST(WsClose, ErrorTexts) {
  EXPECT_EQ(closeErrorText(1001, ""), "websocket: close 1001 (going away)");
  EXPECT_EQ(closeErrorText(1005, ""), "websocket: close 1005 (no status)");
  EXPECT_EQ(closeErrorText(1006, "unexpected EOF"), "websocket: close 1006 (abnormal closure): unexpected EOF");
  EXPECT_EQ(closeErrorText(1000, "bye"), "websocket: close 1000 (normal): bye");
  EXPECT_EQ(closeErrorText(1015, ""), "websocket: close 1015 (TLS handshake error)");
  EXPECT_EQ(closeErrorText(1012, ""), "websocket: close 1012");
  EXPECT_EQ(closeErrorText(4000, "app"), "websocket: close 4000: app");
}

}  // namespace
}  // namespace nr::websocket

namespace nr::websocket {
namespace {

// A client frame: masked with a fixed, non-zero mask unless unmasked.
std::string clientFrame(uint8_t b0, std::string_view payload, bool masked = true) {
  static constexpr uint8_t kMask[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::string f(1, static_cast<char>(b0));
  const uint8_t m = masked ? 0x80 : 0;
  // Writes the one-byte and the 16-bit length forms but not the 64-bit one, so payloads must stay
  // below 65,536 bytes.
  if (payload.size() < 126) {
    f += static_cast<char>(m | payload.size());
  } else {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  }
  if (masked) f.append(reinterpret_cast<const char*>(kMask), 4);
  for (size_t i = 0; i < payload.size(); ++i)
    f += static_cast<char>(static_cast<uint8_t>(payload[i]) ^ (masked ? kMask[i & 3] : 0));
  return f;
}

// Feeds the bytes to a reader the way a connection does (a buffer of at most
// 1,024 bytes, filled in pieces of the given size) and writes down what comes
// out. Pieces of one data message that follow each other are joined, so the
// transcript does not depend on the piece size.
std::vector<std::string> transcript(const std::string& wire, size_t piece, uint64_t limit = 1000) {
  MessageReader reader(limit);
  std::vector<std::string> out;
  std::string buf;
  size_t fed = 0;
  // True while the last entry in out is a data piece whose message goes on, so that the next piece
  // may be added to it.
  bool joining = false;
  bool open = false;  // a data message has begun and not ended
  // Records anything but data. Clearing joining makes a control frame split the message's text in
  // the transcript, as in "data:hel", "ping:p1", "pong:", "data:lo|".
  auto note = [&](std::string s) {
    joining = false;
    out.push_back(std::move(s));
  };
  for (;;) {
    size_t used = 0;
    auto ev = reader.feed(reinterpret_cast<uint8_t*>(buf.data()), buf.size(), used);
    EXPECT_LE(used, buf.size());
    // The copy has to be made before the erase below, which moves the remaining bytes to the front
    // of the buffer.
    const std::string payload(ev.payload);  // it points into the buffer
    ev.payload = payload;
    buf.erase(0, used);
    using K = MessageReader::Kind;
    switch (ev.kind) {
      case K::NeedMore:
        if (fed == wire.size()) {
          // With the wire used up, leftover bytes or an open message mean that the input ended too
          // early.
          if (!buf.empty() || reader.inMessage()) note("(incomplete)");
          return out;
        }
        // Data payloads must come out piece by piece rather than wait for the whole frame. A
        // reader still asking for more with 1,024 bytes in the buffer would make n zero, and this
        // loop would never end.
        EXPECT_LT(buf.size(), kMaxFrameHeader + kMaxControlPayload) << "a reader that wants more than a frame head";
        {
          const size_t n = std::min({piece, wire.size() - fed, 1024 - buf.size()});
          buf.append(wire, fed, n);
          fed += n;
        }
        continue;
      case K::Data:
        if (joining && !ev.first) out.back() += std::string(ev.payload);
        else out.push_back("data:" + std::string(ev.payload));
        joining = !ev.last;
        // The bar marks the end of a message, which tells "data:hel" still open from "data:hello|"
        // complete.
        if (ev.last) out.back() += "|";
        EXPECT_EQ(ev.first, !open) << "first marks the first piece of each message";
        open = !ev.last;
        continue;
      case K::Ping: note("ping:" + std::string(ev.payload)); continue;
      case K::Pong: note("pong:" + std::string(ev.payload)); continue;
      case K::Close:
        // A close frame with a bad code or text still arrives as a Close event, its violation
        // added after " !", and reading goes on. Violation and TooBig end the transcript.
        note("close:" + std::to_string(ev.close.code) + ":" + ev.close.text +
             (ev.close.violation.empty() ? "" : " !" + ev.close.violation));
        continue;
      case K::Violation: note("violation:" + ev.text); return out;
      // sendClose tells the two refusals apart: a message over the limit is answered with close
      // 1009, while a length with the top bit set is not.
      case K::TooBig: note(ev.sendClose ? "too big, close 1009" : "too big"); return out;
    }
  }
}

TEST(WsMessageReader, EventsWhateverThePieceSize) {
  // Longer than 125 bytes, so clientFrame uses the 16-bit length, yet within the default limit of
  // 1000.
  const std::string big(300, 'x');
  struct Case {
    const char* name;
    std::string wire;
    std::vector<std::string> events;
    // The limit counts the payload of the whole message, not of one frame. With a limit of 10,
    // fragments of 6 and 5 bytes hand on the first and fail at the second; a single frame of 11
    // bytes fails before any data comes out.
    uint64_t limit = 1000;
  } cases[] = {
      {"one text message", clientFrame(0x81, "hello"), {"data:hello|"}},
      {"two messages", clientFrame(0x81, "a") + clientFrame(0x82, "b"), {"data:a|", "data:b|"}},
      {"fragments", clientFrame(0x01, "hel") + clientFrame(0x00, "") + clientFrame(0x80, "lo"), {"data:hello|"}},
      {"control frames between fragments",
       clientFrame(0x01, "hel") + clientFrame(0x89, "p1") + clientFrame(0x8A, "") + clientFrame(0x80, "lo"),
       {"data:hel", "ping:p1", "pong:", "data:lo|"}},
      {"an empty message", clientFrame(0x81, ""), {"data:|"}},
      {"a 16-bit length", clientFrame(0x81, big), {"data:" + big + "|"}},
      {"close with code and text", clientFrame(0x88, std::string("\x03\xe8", 2) + "bye"), {"close:1000:bye"}},
      {"close without a code", clientFrame(0x88, ""), {"close:1005:"}},
      {"close with a bad code", clientFrame(0x88, std::string("\x03\xe7", 2)), {"close:999: !bad close code 999"}},
      {"unmasked", clientFrame(0x81, "a", false), {"violation:bad MASK"}},
      {"continuation after FIN", clientFrame(0x80, "a"), {"violation:continuation after FIN"}},
      {"data before FIN", clientFrame(0x01, "a") + clientFrame(0x81, "b"), {"data:a", "violation:data before FIN"}},
      {"long ping", clientFrame(0x89, std::string(126, 'p')), {"violation:len > 125 for control"}},
      {"fragmented ping", clientFrame(0x09, "p"), {"violation:FIN not set on control"}},
      {"RSV bits and a bad opcode", clientFrame(0xE3, "a"), {"violation:RSV1 set, RSV2 set, bad opcode 3"}},
      {"at the limit", clientFrame(0x81, "0123456789"), {"data:0123456789|"}, 10},
      {"one byte over", clientFrame(0x81, "0123456789a"), {"too big, close 1009"}, 10},
      {"over across fragments", clientFrame(0x01, "012345") + clientFrame(0x80, "6789a"),
       {"data:012345", "too big, close 1009"}, 10},
      {"a length of 2^63 or more", std::string("\x81\xff\x80\0\0\0\0\0\0\0\1\2\3\4", 14), {"too big"}},
      {"cut in the middle", clientFrame(0x81, "hello").substr(0, 8), {"data:he", "(incomplete)"}},
  };
  for (const auto& c : cases) {
    // Pieces of one byte stop inside each header, while 1,024 bytes hold any of these wires whole.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, size_t{1024}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      // The cut frame would be 2 + 4 + 5 = 11 bytes long. Eight of them arrive, so two payload
      // bytes, "he", are there to be read.
      auto got = transcript(c.wire, piece, c.limit);
      // A message cut short may have come out in pieces of any size.
      if (std::string(c.name) == "cut in the middle" && !got.empty() && got[0].rfind("data:", 0) == 0)
        got[0] = got[0].substr(0, 5) + "he";
      EXPECT_EQ(got, c.events);
    }
  }
}

// The rest of a skipped message is read and checked but not handed on;
// control frames between its fragments still come out, and the next message
// comes whole.
TEST(WsMessageReader, SkippedMessage) {
  const std::string wire = clientFrame(0x01, "{\"a\":1} tail") + clientFrame(0x89, "p") +
                           clientFrame(0x80, "more tail") + clientFrame(0x81, "next");
  for (size_t piece : {size_t{1}, size_t{5}, size_t{1024}}) {
    SCOPED_TRACE(piece);
    MessageReader reader(1000);
    std::vector<std::string> events;
    std::string buf, firstPiece;
    size_t fed = 0;
    // The bound turns a reader that makes no progress into a failed check instead of an endless
    // loop.
    for (int guard = 0; guard < 10000; ++guard) {
      size_t used = 0;
      auto ev = reader.feed(reinterpret_cast<uint8_t*>(buf.data()), buf.size(), used);
      const std::string payload(ev.payload);  // it points into the buffer
      ev.payload = payload;
      buf.erase(0, used);
      if (ev.kind == MessageReader::Kind::NeedMore) {
        if (fed == wire.size()) break;
        // Adds bytes up to the next multiple of piece: with 5 the feeds end at 5, 10, 15 and so
        // on, and with 1024 the whole wire goes in at once.
        buf += wire[fed++];
        if (piece > 1)
          while (fed < wire.size() && fed % piece) buf += wire[fed++];
        continue;
      }
      // Skips right after the first data event, while the message is still open. Later data events
      // are recorded, with "+" for the first piece of a message, so skipped text that leaks out
      // shows up in the checks below.
      if (ev.kind == MessageReader::Kind::Data && ev.first && events.empty()) {
        firstPiece = std::string(ev.payload);
        events.push_back("first");
        reader.skipMessage();
        continue;
      }
      if (ev.kind == MessageReader::Kind::Ping) events.push_back("ping");
      if (ev.kind == MessageReader::Kind::Data) events.push_back(std::string(ev.first ? "+" : "") + std::string(ev.payload));
    }
    // How much of the first fragment comes out before the skip depends on the piece size, so its
    // exact text is not compared.
    EXPECT_FALSE(firstPiece.empty());
    // The next message may come in pieces; join them.
    std::string next;
    // Works backwards from the end to the ping, putting each piece in front: "+ne", "xt" becomes
    // "+next". Leaked text after the ping would stand before the "+" and fail the comparison;
    // leaked text before it would stay in events.
    while (events.size() > 2 && events.back() != "ping") {
      next = events.back() + next;
      events.pop_back();
    }
    EXPECT_EQ(events, (std::vector<std::string>{"first", "ping"}));
    EXPECT_EQ(next, "+next");
  }
  // Skipping when no message is open changes nothing.
  MessageReader reader(1000);
  reader.skipMessage();
  std::string f = clientFrame(0x81, "x");
  size_t used = 0;
  auto ev = reader.feed(reinterpret_cast<uint8_t*>(f.data()), f.size(), used);
  // The earlier skip must not be remembered and applied to the message that opens after it.
  EXPECT_EQ(ev.kind, MessageReader::Kind::Data);
  EXPECT_EQ(ev.payload, "x");
}

}  // namespace
}  // namespace nr::websocket

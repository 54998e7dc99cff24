/*
 * Builds HTTP/2 byte streams by hand and checks when HeaderBlockGuard refuses them. Each stream is
 * the connection preface followed by frames from frame(), and a new guard takes it through feed(),
 * whole or in pieces. The guard carries its state between calls, so the tests judge its answers by
 * everything fed so far.
 */
#include "servegrpc/header_guard.h"

#include <gtest/gtest.h>

#include <string>

namespace nr {
namespace {

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string frame(uint32_t length, uint8_t type, uint8_t flags, bool withPayload = true) {
  std::string f;
  // The length goes out as 24 bits, high byte first, each cast keeping the low eight bits: 5000
  // becomes 00 13 88.
  f += static_cast<char>(length >> 16);
  f += static_cast<char>(length >> 8);
  f += static_cast<char>(length);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  f += std::string(4, '\1');
  // Without a payload only the 9-byte header is written, so a caller can supply other bytes, even
  // further headers, as the payload.
  if (withPayload) f += std::string(length, 'h');
  return f;
}

// Feeds the bytes in pieces of the given size; false once the guard says no.
bool feedInPieces(HeaderBlockGuard& g, const std::string& bytes, size_t piece) {
  bool ok = true;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const size_t n = std::min(piece, bytes.size() - at);
    // Feeding goes on after a refusal and only the last answer counts, so a refusal must persist
    // to be seen.
    ok = g.feed(reinterpret_cast<const uint8_t*>(bytes.data() + at), n);
  }
  return ok;
}

TEST(HeaderBlockGuard, CountsOneHeaderBlockAcrossContinuations) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"block of exactly the limit", kPreface + frame(60, 1, 0) + frame(40, 9, 4), true},
      {"block one over the limit", kPreface + frame(60, 1, 0) + frame(41, 9, 4), false},
      {"each block alone within it", kPreface + frame(100, 1, 4) + frame(100, 1, 5) + frame(60, 1, 0) + frame(40, 9, 4), true},
      {"payloads of other frames are skipped", kPreface + frame(5000, 0, 0) + frame(8, 6, 0) + frame(99, 1, 4), true},
      {"payload that looks like frame headers", kPreface + frame(18, 0, 0, false) + frame(200, 1, 0, false) + frame(0, 9, 4, false) + frame(90, 1, 4), true},
      {"a never-ending block", kPreface + frame(10, 1, 0) + frame(30, 9, 0) + frame(30, 9, 0) + frame(30, 9, 0) + frame(1, 9, 0), false},
      {"a second HEADERS starts counting again", kPreface + frame(90, 1, 0) + frame(90, 1, 4), true},
  };
  for (const auto& c : cases) {
    // The preface is 24 bytes, so even 9-byte pieces split the 9-byte frame headers.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{9}, size_t{4096}}) {
      HeaderBlockGuard g(100);
      EXPECT_EQ(feedInPieces(g, c.bytes, piece), c.ok) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(HeaderBlockGuard, StaysShutOnceOver) {
  HeaderBlockGuard g(10);
  const std::string over = kPreface + frame(11, 1, 4);
  EXPECT_FALSE(g.feed(reinterpret_cast<const uint8_t*>(over.data()), over.size()));
  // One byte would fit the limit of 10 by itself; the earlier 11 keeps the guard shut.
  const std::string next = frame(1, 1, 4);
  EXPECT_FALSE(g.feed(reinterpret_cast<const uint8_t*>(next.data()), next.size()));
}

TEST(HeaderBlockGuard, LargestFrameLengthDoesNotWrap) {
  HeaderBlockGuard g(uint64_t{1} << 24);
  std::string bytes = kPreface;
  for (int i = 0; i < 3; ++i) bytes += frame(0xFFFFFF, i == 0 ? 1 : 9, 0, false) + std::string(0xFFFFFF, 'x');
  EXPECT_TRUE(g.feed(reinterpret_cast<const uint8_t*>(bytes.data()), kPreface.size() + 9 + 0xFFFFFF));
  // The second header brings the block to 33554430, over 16777216, and is refused before its
  // payload arrives.
  EXPECT_FALSE(g.feed(reinterpret_cast<const uint8_t*>(bytes.data()) + kPreface.size() + 9 + 0xFFFFFF, 9));
}

}  // namespace
}  // namespace nr

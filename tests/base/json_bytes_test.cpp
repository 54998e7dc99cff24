#include "base/json_bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace nr::json {
namespace {

template <unsigned Stops>
bool stops(unsigned char c) {
  if (c == '"' || c == '\\') return true;
  if (c < 0x20) return (Stops & kStopControl) != 0;
  if (c >= 0x80) return (Stops & kStopNonAscii) != 0;
  if (c == '<' || c == '>' || c == '&') return (Stops & kStopHtml) != 0;
  return false;
}

// Every byte value at every place of a run longer than two blocks of
// sixteen: the run ends at the byte exactly when it is one of the stops,
// and a run cut short ends where it was cut, never past it.
template <unsigned Stops>
void checkEveryByteEverywhere() {
  constexpr size_t kLength = 37;
  for (int b = 0; b < 256; ++b) {
    const auto c = static_cast<unsigned char>(b);
    for (size_t at = 0; at < kLength; ++at) {
      std::string text(kLength, 'a');
      text[at] = static_cast<char>(c);
      const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
      const unsigned char* got = skipPlain<Stops>(begin, begin + kLength);
      ASSERT_EQ(static_cast<size_t>(got - begin), stops<Stops>(c) ? at : kLength)
          << "stops " << Stops << ", byte " << b << " at " << at;
      const unsigned char* cut = skipPlain<Stops>(begin, begin + at);
      ASSERT_EQ(cut, begin + at) << "stops " << Stops << ", byte " << b << " beyond a run cut at " << at;
    }
  }
}

TEST(JsonBytes, RunsEndAtTheirStopsOnly) {
  checkEveryByteEverywhere<0>();
  checkEveryByteEverywhere<kStopControl>();
  checkEveryByteEverywhere<kStopNonAscii>();
  checkEveryByteEverywhere<kStopControl | kStopNonAscii | kStopHtml>();
}

TEST(JsonBytes, FirstOfSeveralStopsWins) {
  const std::string text = std::string(20, 'x') + "\x01" + std::string(3, 'y') + "\"" + std::string(20, 'z');
  const char* end = text.data() + text.size();
  EXPECT_EQ(skipPlain<kStopControl>(text.data(), end) - text.data(), 20);
  EXPECT_EQ(skipPlain<0>(text.data(), end) - text.data(), 24);
}

}  // namespace
}  // namespace nr::json

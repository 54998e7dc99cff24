/*
 * Maps a name to its slot with a table-driven CRC16, and a slot back to a number that hashes
 * there. Both directions share crc16 and its table, which is built at compile time.
 */
#include "broker/slots.h"

#include <array>
#include <cstdint>

namespace nr::broker {

namespace {

constexpr std::array<uint16_t, 256> makeTable() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    t[i] = crc;
  }
  return t;
}

constexpr std::array<uint16_t, 256> kTable = makeTable();

uint16_t crc16(std::string_view s) {
  uint16_t crc = 0;
  for (unsigned char c : s) crc = static_cast<uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ c) & 0xff]);
  return crc;
}

}  // namespace

uint16_t keySlot(std::string_view name) {
  if (const size_t open = name.find('{'); open != std::string_view::npos) {
    const size_t close = name.find('}', open + 1);
    // For "{}a" the first '}' follows at once, so the whole name is hashed; "a{bc}d" hashes only
    // "bc".
    if (close != std::string_view::npos && close > open + 1) name = name.substr(open + 1, close - open - 1);
  }
  return crc16(name) & (kSlots - 1);
}

std::string tagForSlot(uint16_t slot) {
  // Made once: one pass over the numbers until every slot has one (every
  // slot has one below 200,000, checked by the tests).
  static const std::array<uint32_t, kSlots> table = [] {
    std::array<uint32_t, kSlots> t;
    t.fill(UINT32_MAX);
    size_t left = kSlots;
    for (uint32_t n = 0; left > 0; ++n) {
      // Numbers rise, so the first to reach a slot is its smallest, and later ones leave it alone.
      uint32_t& at = t[crc16(std::to_string(n)) % kSlots];
      if (at == UINT32_MAX) at = n, --left;
    }
    return t;
  }();
  return std::to_string(table[slot % kSlots]);
}

}  // namespace nr::broker

#include "broker/slots.h"

#include <array>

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
    if (close != std::string_view::npos && close > open + 1) name = name.substr(open + 1, close - open - 1);
  }
  return crc16(name) & (kSlots - 1);
}

std::string tagForSlot(uint16_t slot) {
  // Every slot has a number below 200,000 (checked by the tests); the search
  // takes some 16,000 hashes on average and runs only when the topology
  // changes.
  for (unsigned n = 0;; ++n) {
    std::string s = std::to_string(n);
    if (crc16(s) % kSlots == slot) return s;
  }
}

}  // namespace nr::broker

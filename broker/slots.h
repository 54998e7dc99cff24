#pragma once
// Redis Cluster's key slots: a channel (or key) belongs to the slot CRC16
// (XMODEM) of its name gives, modulo 16384. When the name holds a '{' with
// a '}' somewhere after it and at least one byte between the two, only
// those bytes (the hash tag) are hashed: names that share a tag share a slot.

#include <cstdint>
#include <string>
#include <string_view>

namespace nr::broker {

constexpr uint16_t kSlots = 16384;

uint16_t keySlot(std::string_view name);

// The shortest decimal number whose slot is `slot`: "{<it>}..." names a
// channel in that slot, whatever follows.
std::string tagForSlot(uint16_t slot);

}  // namespace nr::broker

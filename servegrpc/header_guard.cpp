/*
 * Walks the client's stream in pieces of any size: skip_ passes over the preface and payloads,
 * head_ gathers a nine-byte frame header even when it is split between calls, and block_ adds up
 * header-block payloads.
 */
#include "servegrpc/header_guard.h"

#include <algorithm>

namespace nr {

namespace {
constexpr uint8_t kHeaders = 0x1;
constexpr uint8_t kContinuation = 0x9;
constexpr uint8_t kEndHeaders = 0x4;
}  // namespace

bool HeaderBlockGuard::feed(const uint8_t* p, size_t n) {
  while (n > 0 && !over_) {
    if (skip_ > 0) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(skip_, n));
      skip_ -= take;
      p += take;
      n -= take;
      continue;
    }
    const size_t take = std::min(sizeof head_ - headLen_, n);
    std::copy(p, p + take, head_ + headLen_);
    headLen_ += take;
    p += take;
    n -= take;
    if (headLen_ < sizeof head_) break;
    headLen_ = 0;
    const uint64_t length = uint64_t{head_[0]} << 16 | uint64_t{head_[1]} << 8 | head_[2];
    const uint8_t type = head_[3];
    const uint8_t flags = head_[4];
    if (type == kHeaders || type == kContinuation) {
      // A HEADERS frame restarts the sum: 10000 bytes and a CONTINUATION of 7000 make 17000.
      block_ = (type == kHeaders ? 0 : block_) + length;
      if (block_ > limit_) over_ = true;
      if (flags & kEndHeaders) block_ = 0;
    }
    skip_ = length;
  }
  return !over_;
}

}  // namespace nr

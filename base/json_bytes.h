#pragma once
// Passing over the ordinary bytes of a JSON string in one go: the scanner,
// the record's reader and its writer each stop at a few kinds of byte and
// copy or skip the rest. Sixteen bytes at a time where the processor has
// SSE2, one at a time through a table for the rest.

#include <array>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nr::json {

// What ends a run of ordinary bytes; '"' and '\\' always do.
enum Stop : unsigned {
  kStopControl = 1,   // bytes below 0x20
  kStopNonAscii = 2,  // bytes from 0x80 up
  kStopHtml = 4,      // '<', '>' and '&'
};

template <unsigned Stops>
constexpr std::array<bool, 256> makeStopTable() {
  std::array<bool, 256> t{};
  t['"'] = t['\\'] = true;
  for (int c = 0; c < 0x20; ++c) t[c] = (Stops & kStopControl) != 0;
  for (int c = 0x80; c < 0x100; ++c) t[c] = (Stops & kStopNonAscii) != 0;
  if (Stops & kStopHtml) t['<'] = t['>'] = t['&'] = true;
  return t;
}

template <unsigned Stops>
inline constexpr std::array<bool, 256> kStopTable = makeStopTable<Stops>();

// The first byte in [p, end) that Stops (with '"' and '\\') names, or end.
template <unsigned Stops>
inline const unsigned char* skipPlain(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    if constexpr ((Stops & kStopControl) != 0)
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_max_epu8(v, lastControl), lastControl));
    if constexpr ((Stops & kStopHtml) != 0)
      hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, lt),
                                           _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
    unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if constexpr ((Stops & kStopNonAscii) != 0) bits |= static_cast<unsigned>(_mm_movemask_epi8(v));
    if (bits != 0) return p + __builtin_ctz(bits);
    p += 16;
  }
#endif
  while (p < end && !kStopTable<Stops>[*p]) ++p;
  return p;
}

template <unsigned Stops>
inline const char* skipPlain(const char* p, const char* end) {
  return reinterpret_cast<const char*>(
      skipPlain<Stops>(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end)));
}

}  // namespace nr::json

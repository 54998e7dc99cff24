#include "servegrpc/request_rules.h"

#include <algorithm>
#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nr::grpc {

namespace {

// ASCII only, whatever the locale.
constexpr bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isAlnum(unsigned char c) { return isAlpha(c) || (c >= '0' && c <= '9'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Character classes, one table lookup per byte (every call's fields pass
// through here).
enum : uint8_t { kNameChar = 1, kTchar = 2, kValueChar = 4, kPathChar = 8, kAuthorityChar = 16 };
// Built at compile time; an entry is the set of classes its byte belongs to. 'a' is in all five
// (31), 'A' lacks only kNameChar (30), and a space has kValueChar alone (4).
constexpr std::array<uint8_t, 256> kClasses = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const auto u = static_cast<unsigned char>(c);
    const bool tchar = isAlnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    uint8_t f = 0;
    if (tchar) f |= kTchar;
    if (tchar && !(c >= 'A' && c <= 'Z')) f |= kNameChar;
    // c is an int, so bytes from 0x80 up compare as larger than 0x20 and pass as value and path
    // characters.
    if (c == '\t' || (c >= 0x20 && c != 0x7f)) f |= kValueChar;
    if (c > 0x20 && c != 0x7f) f |= kPathChar;
    if (isAlnum(u) || std::string_view("-._~!$&'()*+,;=:@[]%").find(static_cast<char>(c)) != std::string_view::npos)
      f |= kAuthorityChar;
    t[static_cast<size_t>(c)] = f;
  }
  return t;
}();

// True for an empty string, so callers that need at least one character test for that themselves.
bool all(std::string_view s, uint8_t cls) {
  for (char c : s)
    if (!(kClasses[static_cast<unsigned char>(c)] & cls)) return false;
  return true;
}

// The classes that keep out only control bytes and DEL (values and paths,
// the long fields of a call), sixteen bytes at a time where the processor
// has SSE2: no byte up to Lowest - 1 (a tab aside, for values), none 0x7f.
template <uint8_t Cls, unsigned char Lowest, bool TabToo>
bool allVisible(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(static_cast<char>(Lowest - 1));
  const __m128i del = _mm_set1_epi8(0x7f);
  const __m128i tab = _mm_set1_epi8('\t');
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i bad = _mm_cmpeq_epi8(_mm_max_epu8(v, below), below);
    if constexpr (TabToo) bad = _mm_andnot_si128(_mm_cmpeq_epi8(v, tab), bad);
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, del));
    if (_mm_movemask_epi8(bad) != 0) return false;
  }
#endif
  for (; p < end; ++p)
    if (!(kClasses[*p] & Cls)) return false;
  return true;
}

// A regular field name: lower-case token characters.
bool goodName(std::string_view n) { return !n.empty() && all(n, kNameChar); }

// A field value: visible characters, spaces and tabs, no space or tab at
// either end.
bool goodValue(std::string_view v) {
  if (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t')) return false;
  return allVisible<kValueChar, 0x20, true>(v);
}

bool goodMethod(std::string_view v) { return !v.empty() && all(v, kTchar); }

// A request target: no control characters, spaces or DEL.
bool goodPath(std::string_view v) { return !v.empty() && allVisible<kPathChar, 0x21, false>(v); }

bool goodScheme(std::string_view v) {
  if (v.empty() || !isAlpha(static_cast<unsigned char>(v[0]))) return false;
  return std::all_of(v.begin(), v.end(), [](unsigned char c) {
    return isAlnum(c) || c == '+' || c == '-' || c == '.';
  });
}

// host[:port], a bracketed IPv6 literal, userinfo and percent-escapes.
bool goodAuthority(std::string_view v) { return all(v, kAuthorityChar); }

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// A content-length: digits only, no sign, within int64.
int64_t parseLength(std::string_view v) {
  // Eighteen digits always fit in int64, so the sum below cannot overflow. Leading zeros count
  // towards the eighteen.
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

// Also refuses an empty value, which matters for :authority and host: goodAuthority() lets one
// pass.
bool RequestRules::once(uint32_t flag, std::string_view value) {
  if ((flags_ & flag) || value.empty()) return false;
  flags_ |= flag;
  return true;
}

bool RequestRules::field(std::string_view name, std::string_view value, bool trailer) {
  if (!name.empty() && name[0] == ':') {
    // Pseudo-headers have to come before the regular fields and may not appear in trailers.
    if (trailer || (flags_ & kRegularSeen)) return false;
    if (name == ":method") {
      if (!goodMethod(value) || !once(kMethod, value)) return false;
      // Compared with case; the flag changes which pseudo-headers headersEnd() asks for.
      if (value == "CONNECT") flags_ |= kConnect;
    } else if (name == ":scheme") {
      if (!goodScheme(value) || !once(kScheme, value)) return false;
    } else if (name == ":path") {
      if (!goodPath(value) || !once(kPath, value)) return false;
    } else if (name == ":authority") {
      if (!goodAuthority(value) || !once(kAuthority, value)) return false;
    } else {
      return false;
    }
    return true;
  }
  if (!goodName(name)) return false;
  if (name == "host") {
    if (!goodAuthority(value) || !once(kHost, value)) return false;
  } else if (!goodValue(value)) {
    return false;
  }
  if (name == "content-length") {
    // A second content-length is refused even if it repeats the first. The assignment happens
    // inside the condition, so a bad number leaves -1 behind and fails at once.
    if (contentLength_ != -1 || (contentLength_ = parseLength(value)) == -1) return false;
  } else if (name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
             name == "transfer-encoding" || name == "upgrade") {
    return false;  // connection-specific: not in HTTP/2
  } else if (name == "te" && !equalsNoCase(value, "trailers")) {
    return false;
  }
  flags_ |= kRegularSeen;
  return true;
}

bool RequestRules::headersEnd(bool trailer, bool endStream) {
  if (trailer) return endStream;  // trailers end the stream
  if (flags_ & kConnect) {
    if ((flags_ & (kScheme | kPath)) || !(flags_ & kAuthority)) return false;
    // What follows a CONNECT is tunnel data, so a declared length is not held against it.
    contentLength_ = -1;
  } else if ((flags_ & (kMethod | kScheme | kPath)) != (kMethod | kScheme | kPath) ||
             !(flags_ & (kAuthority | kHost))) {
    return false;
  }
  // With no body to come, a declared length other than 0 fails here already.
  return !endStream || end();
}

bool RequestRules::data(size_t n) {
  // With a declared length of 10, pieces of 6 and 5 bytes fail on the second call, at 11; a body
  // that is too short shows only in end().
  received_ += n;
  return contentLength_ == -1 || received_ <= static_cast<uint64_t>(contentLength_);
}

bool RequestRules::end() const { return contentLength_ == -1 || received_ == static_cast<uint64_t>(contentLength_); }

}  // namespace nr::grpc

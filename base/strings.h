#pragma once
// Small string helpers shared by the layers above.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace nr {

// A hash for maps keyed by std::string that are looked up with string_views
// (with std::equal_to<>), so that a look-up makes no string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Decodes %XX escapes (and, for form and query values, '+' as a space) into
// out. False for a '%' not followed by two hex digits.
inline bool percentDecode(std::string_view in, std::string& out, bool plusIsSpace = false) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(plusIsSpace && in[i] == '+' ? ' ' : in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    const int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// Text from outside (a peer's error, a forged message) made safe for a log
// line: control bytes and DEL are shown as \xNN, a backslash as \\, so that
// nothing it holds can move the cursor, end the line or colour the terminal.
inline std::string escapeControl(std::string_view in) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c < 0x20 || c == 0x7f) {
      out.append("\\x").push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace nr

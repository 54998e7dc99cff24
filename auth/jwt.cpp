/*
 * Checks HS256 JSON Web Tokens, with the base64url and HMAC helpers beside it. verifyHs256 splits
 * the token at its dots, decodes the three parts, reads the header with a strict JSON reader,
 * recomputes the MAC over the encoded text, and only then reads the claims. The first test that
 * fails sets the fault, so the order of the tests decides which one a caller sees. No state is
 * kept between calls.
 */
#include "auth/jwt.h"

#include <nettle/hmac.h>
#include <nettle/memops.h>
#include <nettle/sha2.h>

#include <charconv>
#include <optional>

namespace nr::jwt {

namespace {

// '+', '/' and '=' give -1, so the standard alphabet and padded input are refused.
int base64UrlValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// A strict reader of one JSON object: its members' keys, and for each value
// its kind and (for strings) its decoded text or (for numbers) its number.
class ObjectReader {
 public:
  // Other covers true, false, null, objects and arrays: their syntax is checked but their content
  // is not kept.
  enum class Kind { String, Number, Other };
  struct Member {
    std::string key;
    Kind kind = Kind::Other;
    std::string text;
    double number = 0;
  };

  // Holds only a view, so the input must outlive the reader. The position is never reset, so one
  // reader serves one read().
  explicit ObjectReader(std::string_view in) : in_(in) {}

  // Calls f(member) for each member; false when the input is not one JSON
  // object (with nothing but whitespace around it) or f returns false.
  template <class F>
  bool read(F&& f) {
    ws();
    if (!take('{')) return false;
    ws();
    if (take('}')) return end();
    for (;;) {
      Member m;
      ws();
      if (!string(m.key)) return false;
      ws();
      if (!take(':')) return false;
      ws();
      if (!value(m, 0)) return false;
      if (!f(m)) return false;
      ws();
      if (take('}')) return end();
      // After a comma the loop demands another key, so a trailing comma as in {"a":1,} fails.
      if (!take(',')) return false;
    }
  }

 private:
  // Bounds the recursion of value(). A member's own value is at depth 0, so 33 nested arrays pass
  // and a 34th fails.
  static constexpr int kMaxDepth = 32;

  bool end() {
    ws();
    return pos_ == in_.size();
  }
  void ws() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
      ++pos_;
  }
  bool take(char c) {
    if (pos_ < in_.size() && in_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Does not look at what follows the word: in "truex" the x is left for the caller, which wants a
  // comma or a closing bracket and fails.
  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  bool hex4(uint32_t& v) {
    if (pos_ + 4 > in_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = in_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }
  // Expects a code point that is no surrogate, which string() sees to. U+20AC takes the three-byte
  // branch and becomes E2 82 AC.
  static void utf8(uint32_t cp, std::string& out) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  bool string(std::string& out) {
    if (!take('"')) return false;
    while (pos_ < in_.size()) {
      const unsigned char c = static_cast<unsigned char>(in_[pos_++]);
      if (c == '"') return true;
      // Control characters must come escaped, as JSON requires.
      if (c < 0x20) return false;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (pos_ >= in_.size()) return false;
      switch (in_[pos_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone low surrogate
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8(cp, out);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  bool number(double& out) {
    const size_t start = pos_;
    auto digits = [&] {
      const size_t from = pos_;
      while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    take('-');
    // A leading 0 ends the integer part. In "01" the 1 stays unread and the caller fails on it.
    if (take('0')) {
      // no leading zeros
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    // The grammar is checked first because from_chars by itself also takes forms such as "inf". A
    // number beyond a double's range, such as 1e999, fails here.
    const auto [end, ec] = std::from_chars(in_.data() + start, in_.data() + pos_, out);
    return ec == std::errc() && end == in_.data() + pos_;
  }
  bool value(Member& m, int depth) {
    if (depth > kMaxDepth || pos_ >= in_.size()) return false;
    const char c = in_[pos_];
    if (c == '"') {
      m.kind = Kind::String;
      return string(m.text);
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      m.kind = Kind::Number;
      return number(m.number);
    }
    m.kind = Kind::Other;
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    const bool object = c == '{';
    if (!object && c != '[') return false;
    ++pos_;
    ws();
    if (take(object ? '}' : ']')) return true;
    for (;;) {
      // Nested members are parsed and dropped, so an "exp" inside another object never reaches
      // read()'s callback.
      Member inner;
      ws();
      if (object) {
        if (!string(inner.key)) return false;
        ws();
        if (!take(':')) return false;
        ws();
      }
      if (!value(inner, depth + 1)) return false;
      ws();
      if (take(object ? '}' : ']')) return true;
      if (!take(',')) return false;
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace

bool decodeBase64Url(std::string_view in, std::string& out) {
  out.clear();
  // Four characters carry three bytes; a single one left over has 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return false;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    const int v = base64UrlValue(c);
    if (v < 0) return false;
    // Older bits may fall off the top of acc: at most 12 low bits are in use at a time. "QQ" gives
    // 0x410, that is 0x41 with four zero bits left, and decodes to "A"; "QR" leaves 0001 and is
    // refused.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // What is left over must be zero bits: otherwise two encodings would
  // stand for the same bytes.
  return (acc & ((1u << bits) - 1)) == 0;
}

std::string encodeBase64Url(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The length without padding, rounded up: 1 byte takes 2 characters, 2 take 3 and 3 take 4.
  out.reserve((in.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3F];
    }
  }
  // The last 2 or 4 bits are filled up with zeros on the right, which is what decodeBase64Url
  // demands of them.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3F];
  return out;
}

// Returns the 32 raw bytes, not hex, ready to compare with a decoded signature.
std::string hmacSha256(std::string_view key, std::string_view data) {
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, key.size(), reinterpret_cast<const uint8_t*>(key.data()));
  hmac_sha256_update(&ctx, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
  std::string mac(SHA256_DIGEST_SIZE, '\0');
  hmac_sha256_digest(&ctx, SHA256_DIGEST_SIZE, reinterpret_cast<uint8_t*>(mac.data()));
  return mac;
}

Result verifyHs256(std::string_view token, std::string_view key, std::string_view userId, double now,
                   double leewaySeconds) {
  Result r;
  auto fail = [&](Fault f) {
    r.fault = f;
    return r;
  };
  // Tested before anything is decoded, so the work and memory spent on a token are bounded.
  if (token.size() > kMaxToken) return fail(Fault::Malformed);
  const size_t dot1 = token.find('.');
  // Exactly two dots are wanted: with no first dot dot2 is npos too, and a third dot is refused
  // below.
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return fail(Fault::Malformed);
  std::string header, claims, signature;
  if (!decodeBase64Url(token.substr(0, dot1), header) ||
      !decodeBase64Url(token.substr(dot1 + 1, dot2 - dot1 - 1), claims) ||
      !decodeBase64Url(token.substr(dot2 + 1), signature))
    return fail(Fault::Malformed);

  int algs = 0;
  bool algOk = false, crit = false;
  if (!ObjectReader(header).read([&](const ObjectReader::Member& m) {
        if (m.key == "alg") {
          // The reader passes repeated keys on, so they are counted here: a header with two "alg"
          // members ends as BadAlgorithm even if both say HS256.
          ++algs;
          algOk = m.kind == ObjectReader::Kind::String && m.text == "HS256";
        } else if (m.key == "crit") {
          crit = true;  // extensions this reader does not know must be understood
        }
        return true;
      }))
    return fail(Fault::Malformed);
  if (algs != 1 || !algOk || crit) return fail(Fault::BadAlgorithm);

  // The MAC covers the first two parts as received, still encoded and with the dot between them.
  const std::string expected = hmacSha256(key, token.substr(0, dot2));
  // Sizes are compared first because memeql_sec reads the same length from both sides. It takes
  // the same time wherever the bytes differ, so timing does not tell how much of a signature
  // matched.
  if (signature.size() != expected.size() || !memeql_sec(signature.data(), expected.data(), expected.size()))
    return fail(Fault::BadSignature);

  std::optional<double> exp, nbf;
  std::optional<std::string> sub;
  bool wellFormed = true;
  if (!ObjectReader(claims).read([&](const ObjectReader::Member& m) {
        const bool number = m.kind == ObjectReader::Kind::Number;
        if (m.key == "exp") {
          if (exp) return false;  // a claim given twice
          // The placeholder marks exp as seen, so a second one is still Malformed, while a lone
          // exp that is not a number ends as NoExpiry. An nbf of the wrong kind is Malformed at
          // once.
          exp = number ? m.number : -1e300;
          wellFormed = wellFormed && number;
        } else if (m.key == "nbf") {
          if (nbf || !number) return false;
          nbf = m.number;
        } else if (m.key == "sub") {
          if (sub) return false;
          sub = m.kind == ObjectReader::Kind::String ? m.text : std::string();
          if (m.kind != ObjectReader::Kind::String) return false;
        }
        return true;
      }))
    return fail(Fault::Malformed);
  // A token that names no user cannot be anybody's.
  if (!sub) return fail(Fault::Malformed);
  if (!exp || !wellFormed) return fail(Fault::NoExpiry);
  // With exp 1000 and a leeway of 30 the token still passes at 1030 and fails after that.
  if (now > *exp + leewaySeconds) return fail(Fault::Expired);
  // The leeway works the other way here: with nbf 1000 and 30 seconds the token passes from 970
  // on.
  if (nbf && now + leewaySeconds < *nbf) return fail(Fault::NotYetValid);
  // Compared last, so another user's expired token is reported as Expired, not OtherUser.
  if (!sub || *sub != userId) return fail(Fault::OtherUser);
  // Includes the leeway, so it is the same moment after which the expiry test above would fail.
  r.expiresAt = *exp + leewaySeconds;
  return r;
}

}  // namespace nr::jwt

#pragma once
// Signed tokens for the WebSocket handshake: JSON Web Tokens (compact form)
// signed with HMAC-SHA256, checked as RFC 8725 asks: the header's "alg" must
// be "HS256" (exactly once), the signature is compared in constant time, and
// the claims "exp" (required), "nbf" (when present) and "sub" (equal to the
// user id, byte for byte) are checked against the time with a leeway. The
// base64url of each part is strict: its own alphabet, no padding, no
// trailing bits.

#include <cstdint>
#include <string>
#include <string_view>

namespace nr::jwt {

enum class Fault {
  None,
  Malformed,      // not three strict base64url parts holding JSON objects
  BadAlgorithm,   // "alg" missing, repeated or other than "HS256"; or "crit"
  BadSignature,
  NoExpiry,       // "exp" missing or not a number
  Expired,        // now > exp + leeway
  NotYetValid,    // now + leeway < nbf
  OtherUser,      // "sub" is not the user id
};

struct Result {
  Fault fault = Fault::None;
  double expiresAt = 0;  // exp + leeway, seconds since the epoch, when valid
};

// Tokens longer than this are refused without being decoded.
constexpr size_t kMaxToken = 8192;

Result verifyHs256(std::string_view token, std::string_view key, std::string_view userId, double now,
                   double leewaySeconds);

// base64url without padding, strictly; false on any other input.
bool decodeBase64Url(std::string_view in, std::string& out);
std::string encodeBase64Url(std::string_view in);

// HMAC-SHA256 of the data, raw (32 bytes).
std::string hmacSha256(std::string_view key, std::string_view data);

}  // namespace nr::jwt

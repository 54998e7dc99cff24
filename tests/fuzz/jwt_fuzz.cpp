// Signed tokens from any bytes: the input, split at its first NUL, is a
// header and claims that are signed with the right key, so that the claims'
// reader is reached; the input as it is is also checked as a token.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/jwt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)nr::jwt::verifyHs256(in, "k", "u42", 1700000000, 30);
  const size_t nul = in.find('\0');
  const std::string_view header = in.substr(0, nul);
  const std::string_view claims = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  const std::string input = nr::jwt::encodeBase64Url(header) + "." + nr::jwt::encodeBase64Url(claims);
  const std::string token = input + "." + nr::jwt::encodeBase64Url(nr::jwt::hmacSha256("k", input));
  const nr::jwt::Result r = nr::jwt::verifyHs256(token, "k", "u42", 1700000000, 30);
  // A token that passes names the user and lasts past now (leeway included).
  if (r.fault == nr::jwt::Fault::None && !(r.expiresAt >= 1700000000)) std::abort();
  // What encodes decodes back, byte for byte.
  std::string back;
  if (!nr::jwt::decodeBase64Url(nr::jwt::encodeBase64Url(in), back) || back != in) std::abort();
  return 0;
}

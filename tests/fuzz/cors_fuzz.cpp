// Any list of trusted origins and any Origin header: parsing and the trust
// test always answer, and an accepted entry always trusts itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http1/cors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\n');
  const std::string_view list = in.substr(0, cut);
  const std::string_view origin = cut == std::string_view::npos ? std::string_view{} : in.substr(cut + 1);
  std::vector<std::string> trusted;
  if (nr::parseTrustedOrigins(list, trusted)) return 0;
  (void)nr::isOriginTrusted(trusted, origin);
  for (const auto& entry : trusted)
    if (!nr::isOriginTrusted(trusted, entry)) std::abort();
  return 0;
}

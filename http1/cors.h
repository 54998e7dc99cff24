#pragma once
// Trusted origins for the CORS step: where they come from and the test of an
// Origin header against them.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nr {

// Parses a comma-separated list of origins ("scheme://host[:port]", or the
// same with one host label "*"). Blanks around entries are ignored and empty
// entries skipped. Returns the error for the first malformed entry.
Error parseTrustedOrigins(std::string_view list, std::vector<std::string>& out);

// Whether the origin is trusted by an entry of the list: equal to it, or
// matched by it as a pattern. Byte for byte, letter case counts.
bool isOriginTrusted(const std::vector<std::string>& trustedOrigins, std::string_view origin);

}  // namespace nr

#pragma once
// Secrets: compared without giving away where they differ, and read from the
// environment or a file.

#include <string>
#include <string_view>

#include "base/error.h"

namespace nr {

// Whether a equals b, in time that depends neither on where they differ nor
// on their lengths: their SHA-256 digests are compared with nettle's
// memeql_sec.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Whether an Authorization field's value is "Bearer" (in any case), one or
// more blanks and the token, the token compared in constant time.
bool bearerMatches(std::string_view authorization, std::string_view token);

// The largest secret file read.
constexpr size_t kMaxSecretFile = 64 * 1024;

// The secret named by the environment variable NAME or, preferred, by
// NAME_FILE (the file's content as it is, one trailing line ending, LF or
// CRLF, removed). Empty when neither is set; an error (naming the variable,
// never the secret) when both are set, the file cannot be read, is not a
// regular file or is larger than kMaxSecretFile, or the secret is empty.
Error secretSetting(const std::string& name, std::string& secret);

}  // namespace nr

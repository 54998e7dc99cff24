/*
 * Compares secrets and reads them from the environment or from a file named there.
 */
#include "core/secret.h"

#include <nettle/memops.h>
#include <nettle/sha2.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace nr {

// Hashing first gives two 32-byte digests whatever the input lengths, so memeql_sec has equal
// sizes to compare, and its time does not depend on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  auto digest = [](std::string_view s, uint8_t* out) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, s.size(), reinterpret_cast<const uint8_t*>(s.data()));
    sha256_digest(&ctx, SHA256_DIGEST_SIZE, out);
  };
  uint8_t da[SHA256_DIGEST_SIZE], db[SHA256_DIGEST_SIZE];
  digest(a, da);
  digest(b, db);
  return memeql_sec(da, db, SHA256_DIGEST_SIZE) != 0;
}

Error secretSetting(const std::string& name, std::string& secret) {
  secret.clear();
  const char* direct = std::getenv(name.c_str());
  const std::string fileName = name + "_FILE";
  const char* file = std::getenv(fileName.c_str());
  // A variable set to an empty value counts as unset; with neither set, secret stays empty and no
  // error is returned.
  const bool hasDirect = direct && *direct, hasFile = file && *file;
  if (hasDirect && hasFile) return Error(name + " and " + fileName + ": set only one of them");
  if (hasDirect) {
    secret = direct;
    return {};
  }
  if (!hasFile) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error(fileName + ": cannot read \"" + file + "\": " + std::strerror(errno));
  std::ostringstream content;
  content << in.rdbuf();
  secret = std::move(content).str();
  // Takes off one line feed only: "abc\n\n" keeps its first, and a file holding just a line feed
  // becomes empty and fails below.
  if (!secret.empty() && secret.back() == '\n') secret.pop_back();
  if (secret.empty()) return Error(fileName + ": the file \"" + std::string(file) + "\" holds no secret");
  return {};
}

}  // namespace nr

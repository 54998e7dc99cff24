/*
 * Compares secrets and loads them from the environment or a file. The bearer check strips the
 * scheme and its blanks, then leaves the token to the digest comparison. Loading clears the
 * caller's string first, so a failure leaves it empty; success with an empty string means that
 * neither variable is set. Callers must therefore look at both the returned error and the string.
 */
#include "auth/secret.h"

#include <nettle/memops.h>
#include <nettle/sha2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace nr {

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
  // Hashing first gives memeql_sec two inputs of one fixed size, whatever the lengths of a and b.
  return memeql_sec(da, db, SHA256_DIGEST_SIZE) != 0;
}

bool bearerMatches(std::string_view v, std::string_view token) {
  constexpr std::string_view kScheme = "bearer";
  // The size test comes first so that the index is in range: "bearer" alone has 6 characters and
  // fails before v[6] is read.
  if (v.size() <= kScheme.size() || v[kScheme.size()] != ' ') return false;
  for (size_t i = 0; i < kScheme.size(); ++i)
    if ((v[i] | 0x20) != kScheme[i]) return false;
  v.remove_prefix(kScheme.size());
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  return constantTimeEqual(v, token);
}

Error secretSetting(const std::string& name, std::string& secret) {
  secret.clear();
  const char* direct = std::getenv(name.c_str());
  const std::string fileName = name + "_FILE";
  const char* file = std::getenv(fileName.c_str());
  // A variable set to an empty string counts as unset, so NAME="" beside a filled NAME_FILE is no
  // conflict.
  const bool hasDirect = direct && *direct, hasFile = file && *file;
  if (hasDirect && hasFile) return Error(name + " and " + fileName + ": set only one of them");
  if (hasDirect) {
    secret = direct;
    return {};
  }
  if (!hasFile) return {};
  // Opened without blocking (a FIFO with no writer would wait for ever) and
  // read only when it is a regular file of bounded size (a device such as
  // /dev/zero would be read for ever).
  std::string quoted(1, '"');
  quoted.append(file).push_back('"');
  const int fd = ::open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Error(fileName + ": cannot read " + quoted + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(fileName + ": " + quoted + " is not a regular file");
  }
  if (st.st_size > static_cast<off_t>(kMaxSecretFile)) {
    ::close(fd);
    return Error(fileName + ": " + quoted + " is larger than " + std::to_string(kMaxSecretFile) + " bytes");
  }
  // The spare byte shows growth after fstat: 65536 bytes followed by end of file pass, while a
  // 65537th fills the buffer, ends the loop and is refused below.
  secret.resize(kMaxSecretFile + 1);
  size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, secret.data() + got, secret.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      secret.clear();
      return Error(fileName + ": cannot read " + quoted + ": " + std::strerror(e));
    }
    if (n == 0 || (got += static_cast<size_t>(n)) == secret.size()) break;
  }
  ::close(fd);
  if (got > kMaxSecretFile) {  // grew while read
    secret.clear();
    return Error(fileName + ": " + quoted + " is larger than " + std::to_string(kMaxSecretFile) + " bytes");
  }
  secret.resize(got);
  // One line ending, LF or CRLF, is not part of the secret.
  if (!secret.empty() && secret.back() == '\n') secret.pop_back();
  // "abc\r\n" becomes "abc", while "abc\n\n" keeps its first line feed.
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  if (secret.empty()) return Error(fileName + ": the file " + quoted + " holds no secret");
  return {};
}

}  // namespace nr

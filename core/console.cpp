/*
 * Formats logger lines and writes text to the two standard streams through writeAll. Each stream
 * has its own mutex, held across the whole writeAll loop, so a partial write cannot let another
 * caller's text in between.
 */
#include "core/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace nr {

namespace {
std::mutex printMu;
std::mutex logMu;
}  // namespace

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string formatLogLine(std::time_t when, std::string_view message) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char head[32];
  int n = std::snprintf(head, sizeof head, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(n) + message.size() + 1);
  line.append(head, static_cast<size_t>(n));
  line.append(message);
  // Emptiness is tested first because back() needs at least one character.
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void print(std::string_view text) {
  std::lock_guard lock(printMu);
  writeAll(STDOUT_FILENO, text);
}

void logLine(std::string_view message) {
  // The line is built before the lock is taken, so threads wait only for the write; two lines may
  // therefore appear slightly out of time order.
  std::string line = formatLogLine(std::time(nullptr), message);
  std::lock_guard lock(logMu);
  writeAll(STDERR_FILENO, line);
}

void fatal(std::string_view message) {
  std::string line = formatLogLine(std::time(nullptr), message);
  {
    std::lock_guard lock(logMu);
    writeAll(STDERR_FILENO, line);
  }
  ::_exit(1);
}

}  // namespace nr

/*
 * Builds HTTP/1.1 answers in memory and turns them into wire bytes. An Answer gathers status,
 * headers and body; header names are matched regardless of ASCII case, so a repeated set or add
 * changes the existing entry instead of making a second one. writeAnswer then appends status line,
 * headers and body to the caller's string and decides from the status and the write options what
 * is left out. The date text it takes through the options can come from currentDate, which shares
 * one formatted second between threads.
 */
#include "http1/answer.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace nr::http {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void Answer::set(std::string_view name, std::string_view value) {
  for (auto& [n, v] : headers) {
    if (sameName(n, name)) {
      // The first spelling of the name stays; only the value is replaced.
      v = value;
      return;
    }
  }
  keep(name, value);
}

void Answer::keep(std::string_view name, std::string_view value) {
  // An answer carries a handful of headers: room for them at once.
  if (headers.empty()) headers.reserve(8);
  headers.emplace_back(std::string(name), std::string(value));
}

void Answer::add(std::string_view name, std::string_view value) {
  for (auto& [n, v] : headers) {
    if (!sameName(n, name)) continue;
    // Whole values only: "Origin" is not held by "Origin-X".
    std::string_view rest = v;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      // The comparison is exact: with "Origin, Accept" held, adding "Accept" changes nothing,
      // while "accept" is appended as a third item.
      if (item == value) return;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    v += ", ";
    v += value;
    return;
  }
  keep(name, value);
}

// The pointer leads into headers, so it may dangle once a header is added or the answer is
// cleared.
const std::string* Answer::find(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (sameName(n, name)) return &v;
  return nullptr;
}

void Answer::error(int code, std::string_view message) {
  status = code;
  contentType = kPlainText;
  body = message;
}

std::string formatDate(long long unixSeconds) {
  // Fixed English names, because HTTP dates must not follow the process locale as strftime would.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  // Second 0 gives "Thu, 01 Jan 1970 00:00:00 GMT", 29 characters: tm_wday is 4 and tm_year is 70,
  // counted from 1900.
  int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                        tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                        tm.tm_sec);
  return std::string(buf, static_cast<size_t>(n));
}

// The view points into a static slot that is refilled two refreshes later, so a caller that keeps
// the text longer must copy it.
std::string_view currentDate() {
  // Two slots: writers fill the one not in use and then publish it, so a
  // reader always sees a whole text.
  static std::mutex mu;
  static std::string slots[2];
  static std::atomic<int> current{-1};
  static std::atomic<long long> second{-1};
  const long long now = static_cast<long long>(std::time(nullptr));
  if (second.load(std::memory_order_acquire) != now) {
    std::lock_guard lock(mu);
    // Another thread may have refreshed the text while this one waited for the lock.
    if (second.load(std::memory_order_relaxed) != now) {
      // From the initial -1 the first slot filled is 0; after that they alternate.
      const int next = current.load(std::memory_order_relaxed) == 0 ? 1 : 0;
      slots[next] = formatDate(now);
      current.store(next, std::memory_order_release);
      // Stored last: a reader that sees this second through the acquire load also sees the slot
      // index and text published before it.
      second.store(now, std::memory_order_release);
    }
  }
  return slots[current.load(std::memory_order_acquire)];
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Unknown Status Code";
  }
}

void appendCanonicalHeaderName(std::string& out, std::string_view name) {
  const size_t at = out.size();
  out += name;
  bool upper = true;
  for (char* c = out.data() + at; c != out.data() + out.size(); ++c) {
    if (upper && *c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 32);
    else if (!upper && *c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c + 32);
    upper = *c == '-';
  }
}

void writeAnswer(const Answer& a, const WriteOptions& opt, std::string& out) {
  // The fixed lines take less than 160 bytes; the rest is the headers and
  // the body.
  size_t room = 160 + opt.date.size() + a.contentType.size() + a.body.size();
  for (const auto& [name, value] : a.headers) room += name.size() + value.size() + 4;
  out.reserve(out.size() + room);
  out += "HTTP/1.1 ";
  out += std::to_string(a.status);
  out += ' ';
  out += reasonPhrase(a.status);
  out += "\r\n";
  if (!opt.date.empty()) {
    out += "Date: ";
    out += opt.date;
    out += "\r\n";
  }
  const bool informational = a.status >= 100 && a.status < 200;
  // These statuses end at the blank line, so they get neither a Content-Length nor a body,
  // whatever a.body holds.
  const bool noBodyStatus = informational || a.status == 204 || a.status == 304;
  std::string_view type = a.contentType;
  if (type.empty() && !a.body.empty()) type = kPlainText;
  if (!type.empty()) {
    out += "Content-Type: ";
    out += type;
    out += "\r\n";
  }
  if (!noBodyStatus) {
    out += "Content-Length: ";
    // A HEAD answer still states the size the body would have, though the body is left out below.
    out += std::to_string(a.body.size());
    out += "\r\n";
  }
  for (const auto& [name, value] : a.headers) {
    appendCanonicalHeaderName(out, name);
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // close wins when both flags are set; with neither, no Connection line is written and HTTP/1.1
  // keeps the connection open by default.
  if (opt.close) {
    out += "Connection: close\r\n";
  } else if (opt.keepAlive) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!opt.head && !noBodyStatus) out += a.body;
}

}  // namespace nr::http

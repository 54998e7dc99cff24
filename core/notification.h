#pragma once
// The notification record: its fields, its JSON text and how text is read
// back into a record.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nr {

// An instant to the nanosecond, shown at a fixed offset east of UTC.
struct Time {
  static constexpr int64_t kYearOneUnix = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t unixSeconds = kYearOneUnix;
  int32_t nanos = 0;        // 0 to 999,999,999
  int32_t offsetSeconds = 0;

  // The instant `seconds` after the Unix epoch, whole seconds, shown in the
  // process's local time zone.
  static Time fromUnixLocal(int64_t seconds);

  bool operator==(const Time&) const = default;
};

struct User {
  std::string Name;
  std::string Avatar;
  bool operator==(const User&) const = default;
};

struct Notification {
  std::string ID;
  std::string Details;
  std::string MainUID;
  std::string TargetID;
  bool IsReaded = false;
  Time CraetedAt;
  User user;
  bool operator==(const Notification&) const = default;
};

// Appends the record's JSON text and a line feed to out. On failure (a time
// that RFC 3339 cannot show) out is left as it was and the error returned.
Error encodeNotification(const Notification& n, std::string& out);

// Appends the RFC 3339 text of t (no quotes) to out.
Error appendRfc3339(const Time& t, std::string& out);

// Parses strict RFC 3339 text into t.
bool parseRfc3339(std::string_view text, Time& t);

// Reads the first JSON value in the bytes into a fresh record; anything after
// that value is ignored. Returns the error when there is no value, the value
// is not valid JSON, or it does not fit the record.
Error decodeNotification(std::string_view bytes, Notification& out);

// Same, for bytes already known to hold exactly one syntactically valid JSON
// value (as checked by JsonScanner), optionally followed by anything.
Error decodeScannedNotification(std::string_view bytes, Notification& out);

}  // namespace nr

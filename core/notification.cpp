/*
 * Turns notification records into one line of JSON and back, with its own calendar arithmetic for
 * the RFC 3339 times inside. Encoding appends to the caller's string and takes the partial text
 * off again if the time cannot be shown. Decoding runs in two passes: JsonScanner first settles
 * that the bytes hold a valid value and where it ends, then Reader walks those bytes with one
 * cursor and fills the record. Reader leans on that first pass, so bytes reach it only after a
 * scan. The only state kept between calls is a per-thread cache of the local zone's offset.
 */
#include "core/notification.h"

#include <array>
#include <cstring>
#include <ctime>

#include "base/json_bytes.h"
#include "base/json_scan.h"
#include "base/utf8.h"

namespace nr {

// ---------------------------------------------------------------- calendar

namespace {

// Rounds towards minus infinity where C++ division rounds towards zero, so instants before 1970
// fall in the right day: second -1 gives day -1, not day 0, which leaves a second of the day of
// 86399.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01. Years are counted from March, which puts the leap day last and lets one
// linear formula give the month starts. For 1970-01-01 the year becomes 1969, so era 4, yoe 369,
// doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // An era is 400 years, 146097 days. Subtracting 399 first makes the division round down for
  // negative years: January of year 0 counts as year -1 and lands in era -1 with yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil, through the same March-based years. Day 0 gives era 4, doe 135080,
// yoe 369, doy 306 and mp 10, hence January 1; the last line then moves 1969 on to 1970.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365, so the last day of a leap year is not counted
  // into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += (m <= 2);
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1 to 12, since it indexes the table unchecked; parseRfc3339 checks the month
// before it asks for the days.
unsigned daysIn(unsigned month, int64_t year) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// Writes exactly two digits, so v must be below 100; a larger value would give a character that is
// not a digit.
void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

const char kYearRange[] = "year outside of range [0,9999]";
const char kZoneRange[] = "timezone hour outside of range [0,23]";

}  // namespace

namespace {

// The local zone's offset east of UTC at an instant; 0 where the C library
// gives none.
int32_t localOffset(int64_t seconds) {
  std::time_t tt = static_cast<std::time_t>(seconds);
  std::tm tm{};
  return localtime_r(&tt, &tm) ? static_cast<int32_t>(tm.tm_gmtoff) : 0;
}

}  // namespace

Time Time::fromUnixLocal(int64_t seconds) {
  Time t;
  t.unixSeconds = seconds;
  t.nanos = 0;
  // localtime_r takes the C library's one lock for the zone on every call,
  // and every I/O thread's deliveries would meet there. A zone changes its
  // offset a few times a year at most, so a thread keeps the offset of the
  // last quarter hour it looked at when that quarter hour starts and ends at
  // one offset (no change falls inside it: changes are hours apart).
  constexpr int64_t kSpan = 900;
  constexpr int64_t kCached = int64_t{1} << 40;  // beyond that, no cache (and no overflow)
  // `known` is needed because a start of 0 is a real quarter hour, the one at the epoch; without
  // it a fresh thread would take offset 0 for that span unasked.
  struct Span {
    int64_t start = 0;
    int32_t offset = 0;
    bool known = false;
  };
  thread_local Span last;
  if (seconds <= -kCached || seconds >= kCached) {
    t.offsetSeconds = localOffset(seconds);
    return t;
  }
  // Rounds down for negative instants too: second -1 belongs to the span from -900 to -1.
  const int64_t start = floorDiv(seconds, kSpan) * kSpan;
  if (last.known && last.start == start) {
    t.offsetSeconds = last.offset;
    return t;
  }
  const int32_t first = localOffset(start);
  // Equal offsets at both ends stand for the whole span. When they differ, the exact instant is
  // looked up and the cache keeps its earlier span, so instants within such a quarter hour are
  // looked up anew on each call.
  if (first == localOffset(start + kSpan - 1)) {
    last = Span{start, first, true};
    t.offsetSeconds = first;
  } else {
    t.offsetSeconds = localOffset(seconds);
  }
  return t;
}

Error appendRfc3339(const Time& t, std::string& out) {
  // Two days of slack on either side of years 0 and 9999 covers any offset
  // below 24 hours; instants further out cannot show a four-digit year.
  constexpr int64_t kMin = -62167219200 - 2 * 86400;
  constexpr int64_t kMax = 253402300799 + 2 * 86400;
  // Comes before the offset is added, so the sum below cannot overflow, even for extreme instants.
  if (t.unixSeconds < kMin || t.unixSeconds > kMax) return Error(kYearRange);
  const int64_t local = t.unixSeconds + t.offsetSeconds;
  const int64_t days = floorDiv(local, 86400);
  const int64_t secOfDay = local - days * 86400;
  int64_t year;
  unsigned month, day;
  civilFromDays(days, year, month, day);
  // Checks the year as shown locally: an instant in year 9999 UTC can pass the range above and
  // still show year 10000 at an eastern offset.
  if (year < 0 || year > 9999) return Error(kYearRange);
  const int32_t zoneMinutes = t.offsetSeconds / 60;  // seconds of the offset are not shown
  const int32_t absZone = zoneMinutes < 0 ? -zoneMinutes : zoneMinutes;
  // The hour field holds two digits and RFC 3339 stops at 23. An offset of 86399 seconds passes as
  // 23:59, while 86400 is refused.
  if (t.offsetSeconds != 0 && absZone / 60 >= 24) return Error(kZoneRange);

  // The longest text takes 35 bytes: 19 for date and time, 10 for the point and nine digits, 6 for
  // the offset.
  char buf[40];
  char* p = buf;
  const unsigned y = static_cast<unsigned>(year);
  put2(p, y / 100);
  put2(p + 2, y % 100);
  p[4] = '-';
  put2(p + 5, month);
  p[7] = '-';
  put2(p + 8, day);
  p[10] = 'T';
  const unsigned sod = static_cast<unsigned>(secOfDay);
  put2(p + 11, sod / 3600);
  p[13] = ':';
  put2(p + 14, sod / 60 % 60);
  p[16] = ':';
  put2(p + 17, sod % 60);
  p += 19;
  if (t.nanos != 0) {
    *p++ = '.';
    // All nine digits are produced from the right, so leading zeros survive, then trailing zeros
    // are cut: 120000000 shows as .12 and 5 as .000000005.
    unsigned ns = static_cast<unsigned>(t.nanos);
    char digits[9];
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int n = 9;
    while (n > 1 && digits[n - 1] == '0') --n;
    std::memcpy(p, digits, static_cast<size_t>(n));
    p += n;
  }
  // Z is kept for an offset of exactly zero; an offset of 30 seconds shows as +00:00.
  if (t.offsetSeconds == 0) {
    *p++ = 'Z';
  } else {
    *p++ = zoneMinutes < 0 ? '-' : '+';
    put2(p, static_cast<unsigned>(absZone / 60));
    p[2] = ':';
    put2(p + 3, static_cast<unsigned>(absZone % 60));
    p += 5;
  }
  // The first touch of `out`, so each error return above leaves it unchanged.
  out.append(buf, static_cast<size_t>(p - buf));
  return {};
}

// Fills t only after every check has passed, so a false return leaves it as it was. Strict means a
// capital T and Z, two-digit fields and no second 60.
bool parseRfc3339(std::string_view s, Time& t) {
  // Reads a fixed-width decimal field and checks its range. It indexes s without a bounds check,
  // so callers must first make sure that at + len lies within the text.
  auto num = [&](size_t at, size_t len, unsigned lo, unsigned hi, unsigned& v) {
    v = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return v >= lo && v <= hi;
  };
  if (s.size() < 19) return false;
  unsigned year, month, day, hour, minute, second;
  // The order matters: && stops at a bad month before daysIn can index its table with it, and the
  // year must be known to tell whether February has 29 days.
  if (!num(0, 4, 0, 9999, year) || !num(5, 2, 1, 12, month) ||
      !num(8, 2, 1, daysIn(month, year), day) || !num(11, 2, 0, 23, hour) ||
      !num(14, 2, 0, 59, minute) || !num(17, 2, 0, 59, second))
    return false;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return false;
  size_t i = 19;
  unsigned nanos = 0;
  // A point without a digit after it is not consumed; it stays at the head of the zone text and is
  // refused there.
  if (s.size() >= i + 2 && s[i] == '.' && s[i + 1] >= '0' && s[i + 1] <= '9') {
    ++i;
    int kept = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped, which truncates rather than rounds.
      if (kept < 9) {
        nanos = nanos * 10 + static_cast<unsigned>(s[i] - '0');
        ++kept;
      }
      ++i;
    }
    // Scales a short fraction to nanoseconds: .12 is read as 12 with two digits kept, and seven
    // multiplications make it 120000000.
    for (; kept < 9; ++kept) nanos *= 10;
  }
  std::string_view zone = s.substr(i);
  int32_t offset = 0;
  if (zone != "Z") {
    // Exactly six characters, as in +02:00; this also keeps the two reads below within the text.
    if (zone.size() != 6) return false;
    unsigned zh, zm;
    if (!num(i + 1, 2, 0, 23, zh) || !num(i + 4, 2, 0, 59, zm)) return false;
    if ((zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return false;
    offset = static_cast<int32_t>((zh * 60 + zm) * 60);
    if (zone[0] == '-') offset = -offset;
  }
  const int64_t days = daysFromCivil(year, month, day);
  // The text shows local time, so an eastern offset is subtracted: 1970-01-01T02:00:00+02:00 is
  // 7200 - 7200 = 0.
  t.unixSeconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nanos = static_cast<int32_t>(nanos);
  t.offsetSeconds = offset;
  return true;
}

// ---------------------------------------------------------------- encoding

namespace {

// 0: written as it is; 1: escaped ASCII; 2: start of a non-ASCII sequence.
constexpr std::array<uint8_t, 256> makeClasses() {
  std::array<uint8_t, 256> c{};
  for (int i = 0; i < 0x20; ++i) c[i] = 1;
  // The last three need no escape in JSON itself; escaping them keeps the text from forming markup
  // when placed in HTML.
  c['"'] = c['\\'] = c['<'] = c['>'] = c['&'] = 1;
  for (int i = 0x80; i < 0x100; ++i) c[i] = 2;
  return c;
}
constexpr auto kClass = makeClasses();

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;
  while (p < end) {
    p = json::skipPlain<json::kStopControl | json::kStopNonAscii | json::kStopHtml>(p, end);
    if (p == end) break;
    const uint8_t cls = kClass[*p];
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (cls == 1) {
      const unsigned char c = *p++;
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out.append(esc, 6);
        }
      }
    } else {
      const int len = utf8SequenceLength(p, static_cast<size_t>(end - p));
      if (len == 0) {
        out.append("\\ufffd");
        ++p;
      } else if (len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
        p += 3;
      } else {
        p += len;
        // What came before the sequence has been appended above, so the pending run restarts at
        // the sequence's first byte. The `continue` skips the reset of `run` below, which would
        // lose the sequence.
        run = p - len;
        continue;  // valid sequences are copied as part of the run
      }
    }
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(end - run));
  out.push_back('"');
}

}  // namespace

// The keys, odd spellings included, must stay in step with kRecordFields and kUserFields, or a
// record written here would not read back.
Error encodeNotification(const Notification& n, std::string& out) {
  const size_t start = out.size();
  out.append("{\"_id\":");
  appendJsonString(out, n.ID);
  out.append(",\"details\":");
  appendJsonString(out, n.Details);
  out.append(",\"mainuid\":");
  appendJsonString(out, n.MainUID);
  out.append(",\"targetid\":");
  appendJsonString(out, n.TargetID);
  // Opens the quote around the time, closed after it. The time needs no escaping: it holds only
  // digits, letters and plain punctuation.
  out.append(n.IsReaded ? ",\"isreded\":true,\"createdAt\":\"" : ",\"isreded\":false,\"createdAt\":\"");
  if (Error e = appendRfc3339(n.CraetedAt, out)) {
    // Removes everything this call appended while keeping what the caller already had in `out`.
    out.resize(start);
    return Error("json: cannot encode createdAt: " + e.text());
  }
  out.append("\",\"user\":{\"name\":");
  appendJsonString(out, n.user.Name);
  out.append(",\"avatar\":");
  appendJsonString(out, n.user.Avatar);
  out.append("}}\n");
  return {};
}

// ---------------------------------------------------------------- decoding

namespace {

// None stands for a key the record does not know; its value is skipped, not refused.
enum class Field { None, ID, Details, MainUID, TargetID, IsReaded, CreatedAt, User, Name, Avatar };

// Key comparison without regard to case under Unicode simple case folding.
// The keys of the record are ASCII; the only non-ASCII characters that fold
// onto ASCII letters are U+017F (s) and U+212A (k).
bool foldEquals(std::string_view key, std::string_view field) {
  // Key and field advance separately because a folded letter takes two or three bytes in the key
  // and one in the field: "detail" followed by U+017F matches "details".
  size_t j = 0;
  for (size_t i = 0; i < key.size();) {
    if (j == field.size()) return false;
    auto upper = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; };
    const unsigned char c = static_cast<unsigned char>(key[i]);
    unsigned char want = static_cast<unsigned char>(upper(static_cast<unsigned char>(field[j])));
    if (c < 0x80) {
      if (upper(c) != want) return false;
      ++i;
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      if (want != 'S') return false;
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      if (want != 'K') return false;
      i += 3;
    } else {
      return false;
    }
    ++j;
  }
  // A key that is only a prefix of the field, such as "detail", ends the loop early and fails
  // here.
  return j == field.size();
}

struct FieldKey {
  std::string_view key;
  Field field;
};
constexpr FieldKey kRecordFields[] = {
    {"_id", Field::ID},           {"details", Field::Details},     {"mainuid", Field::MainUID},
    {"targetid", Field::TargetID}, {"isreded", Field::IsReaded},   {"createdAt", Field::CreatedAt},
    {"user", Field::User},
};
constexpr FieldKey kUserFields[] = {{"name", Field::Name}, {"avatar", Field::Avatar}};

// Tries exact spelling over the whole table before folding, so the slower comparison runs only for
// keys in another case or unknown ones. The table passed in sets the scope: "name" is known inside
// the user object, not at the top level.
template <size_t N>
Field matchField(std::string_view key, const FieldKey (&fields)[N]) {
  for (const auto& f : fields)
    if (key == f.key) return f.field;
  for (const auto& f : fields)
    if (foldEquals(key, f.key)) return f.field;
  return Field::None;
}

const char* fieldName(Field f) {
  switch (f) {
    case Field::ID: return "_id";
    case Field::Details: return "details";
    case Field::MainUID: return "mainuid";
    case Field::TargetID: return "targetid";
    case Field::IsReaded: return "isreded";
    case Field::CreatedAt: return "createdAt";
    case Field::User: return "user";
    case Field::Name: return "user.name";
    case Field::Avatar: return "user.avatar";
    case Field::None: break;
  }
  return "";
}

// Reads a value that JsonScanner has accepted; every step still stays within
// the bytes it was given.
class Reader {
 public:
  Reader(const char* p, const char* end) : p_(p), end_(end) {}

  // Does not clear the record itself: null counts as the zero record only because
  // decodeScannedNotification has just reset it.
  Error readRecord(Notification& n) {
    ws();
    if (p_ >= end_) return Error("unexpected EOF");
    if (*p_ == 'n') return {};  // null: the zero record
    if (*p_ != '{') return Error(std::string("json: cannot unmarshal ") + kindName() +
                                 " into record Notification");
    return readObject(n, kRecordFields);
  }

 private:
  // Reads members until the closing brace. Repeated keys are applied in order, so the last text
  // wins; a second "user" object merges into the first, keeping a name it does not repeat. After
  // an error, members already read stay set.
  template <size_t N>
  Error readObject(Notification& n, const FieldKey (&fields)[N]) {
    ++p_;  // '{'
    for (;;) {
      ws();
      if (p_ >= end_) return Error("unexpected EOF");
      if (*p_ == '}') {
        ++p_;
        return {};
      }
      if (*p_ == ',') {
        ++p_;
        ws();
      }
      if (p_ >= end_ || *p_ != '"') return Error("unexpected EOF");
      Field f = readKey(fields);
      ws();
      if (p_ < end_ && *p_ == ':') ++p_;
      ws();
      // readMember looks at the byte under the cursor without checking, so there must be one.
      if (p_ >= end_) return Error("unexpected EOF");
      if (Error e = readMember(n, f)) return e;
    }
  }

  template <size_t N>
  Field readKey(const FieldKey (&fields)[N]) {
    const char* start = p_ + 1;
    // A key of plain ASCII, without escapes, is matched where it lies.
    const char* q = json::skipPlain<json::kStopNonAscii>(start, end_);
    if (q < end_ && *q == '"') {
      p_ = q + 1;
      return matchField(std::string_view(start, static_cast<size_t>(q - start)), fields);
    }
    // The cursor has not moved yet, so the key is read again from its opening quote, this time
    // decoded. readString appends, hence the clear.
    key_.clear();
    readString(key_);
    return matchField(key_, fields);
  }

  Error readMember(Notification& n, Field f) {
    const char c = *p_;
    // In valid JSON only null starts with n, so one byte decides. This comes before the type
    // checks, so null is accepted for every field.
    if (c == 'n') {  // null leaves the field as it is
      skipValue();
      return {};
    }
    switch (f) {
      case Field::None:
        skipValue();
        return {};
      case Field::ID: return readText(n.ID, f);
      case Field::Details: return readText(n.Details, f);
      case Field::MainUID: return readText(n.MainUID, f);
      case Field::TargetID: return readText(n.TargetID, f);
      case Field::Name: return readText(n.user.Name, f);
      case Field::Avatar: return readText(n.user.Avatar, f);
      case Field::IsReaded:
        if (c == 't' || c == 'f') {
          n.IsReaded = c == 't';
          skipValue();
          return {};
        }
        return typeError(f, "bool");
      case Field::CreatedAt: {
        if (c != '"') return Error("json: createdAt is not a JSON string");
        const char* start = p_ + 1;
        skipValue();
        std::string_view text(start, static_cast<size_t>(p_ - 1 - start));
        if (!parseRfc3339(text, n.CraetedAt))
          return Error("parsing time \"" + std::string(text) +
                       "\": not an RFC 3339 date-time");
        return {};
      }
      case Field::User:
        if (c != '{') return typeError(f, "object");
        // Nesting ends here: kUserFields holds only text fields, so objects inside the user are
        // skipped or reported as a type error.
        return readObject(n, kUserFields);
    }
    return {};
  }

  Error readText(std::string& out, Field f) {
    // The type is checked before clearing, so a mismatch leaves the old text in place.
    if (*p_ != '"') return typeError(f, "string");
    out.clear();
    readString(out);
    return {};
  }

  // Must be called while the cursor is still on the value, because kindName judges by its first
  // byte.
  Error typeError(Field f, const char* type) {
    return Error(std::string("json: cannot unmarshal ") + kindName() +
                 " into field Notification." + fieldName(f) + " of type " + type);
  }

  const char* kindName() const {
    switch (*p_) {
      case '"': return "string";
      case '{': return "object";
      case '[': return "array";
      case 't':
      case 'f': return "bool";
      default: return "number";
    }
  }

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  static int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads four hex digits at q, or returns -1.
  int32_t hex4(const char* q) const {
    // Four digits give 0 to 0xFFFF, so -1 cannot be mistaken for a value: "00e9" gives 233.
    if (end_ - q < 4) return -1;
    int32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hexVal(q[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // At the opening quote; decodes escapes and replaces each byte that is not
  // valid UTF-8 with U+FFFD.
  void readString(std::string& out) {
    // Appends to `out` without clearing it. `run` marks the start of bytes not yet copied; each
    // escape or invalid byte flushes them and restarts the run behind itself.
    ++p_;
    const char* run = p_;
    while (p_ < end_) {
      p_ = json::skipPlain<json::kStopNonAscii>(p_, end_);
      if (p_ == end_) break;
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return;
      }
      if (c == '\\') {
        out.append(run, p_);
        if (end_ - p_ < 2) {
          p_ = end_;
          return;
        }
        const char e = p_[1];
        p_ += 2;
        switch (e) {
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            int32_t r = hex4(p_);
            if (r < 0) {
              p_ = end_;
              return;
            }
            p_ += 4;
            if (r >= 0xD800 && r < 0xDC00) {
              // A high surrogate makes a pair only with a low one right after it.
              if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
                int32_t lo = hex4(p_ + 2);
                if (lo >= 0xDC00 && lo < 0xE000) {
                  p_ += 6;
                  appendRune(out, static_cast<uint32_t>(0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00)));
                  break;
                }
              }
              r = 0xFFFD;
            } else if (r >= 0xDC00 && r < 0xE000) {
              r = 0xFFFD;
            }
            appendRune(out, static_cast<uint32_t>(r));
            break;
          }
          default: out.push_back(e); break;  // '"', '\\' and '/'
        }
        run = p_;
        continue;
      }
      const int len = utf8SequenceLength(reinterpret_cast<const unsigned char*>(p_),
                                         static_cast<size_t>(end_ - p_));
      if (len == 0) {
        out.append(run, p_);
        out.append("\xEF\xBF\xBD");
        ++p_;
        run = p_;
      } else {
        // A valid sequence stays in the pending run and is copied with it.
        p_ += len;
      }
    }
    out.append(run, p_);
  }

  // Moves past one value of any kind. Nesting is counted rather than recursed into, so deep input
  // uses no extra stack: [1,{"a":2}] takes the depth through 1, 2, 1 and 0, and the cursor ends
  // after the last bracket.
  void skipValue() {
    int depth = 0;
    while (p_ < end_) {
      const char c = *p_;
      // Strings are crossed whole, so brackets and commas inside them do not count.
      if (c == '"') {
        ++p_;
        for (;;) {
          p_ = json::skipPlain<0>(p_, end_);
          if (p_ >= end_ || *p_ == '"') break;
          p_ += 2;  // an escape: its second byte never ends the string
        }
        // Stepping over an escape can carry the cursor beyond the end when the bytes stop at a
        // backslash.
        if (p_ > end_) p_ = end_;
        if (p_ < end_) ++p_;
        if (depth == 0) return;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // A number or literal ends here; the brace is left for readObject, which needs it to see
        // the end of its object.
        if (depth == 0) return;  // belongs to the enclosing object
        if (--depth == 0) {
          ++p_;
          return;
        }
      } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
        return;
      }
      ++p_;
    }
  }

  const char* p_;
  const char* end_;
  std::string key_;
};

}  // namespace

Error decodeScannedNotification(std::string_view bytes, Notification& out) {
  // Keeps values of an earlier record from showing through where the new text omits a key or gives
  // null. If reading fails later, `out` holds what was read up to then.
  out = Notification{};
  Reader r(bytes.data(), bytes.data() + bytes.size());
  return r.readRecord(out);
}

Error decodeNotification(std::string_view bytes, Notification& out) {
  JsonScanner scanner;
  size_t used = 0;
  JsonScanner::Status st = scanner.feed(bytes.data(), bytes.size(), &used);
  // The bytes ran out before the scanner reached a verdict; finish() tells it that no more will
  // come.
  if (st == JsonScanner::Status::More) st = scanner.finish();
  if (st == JsonScanner::Status::Error) {
    out = Notification{};
    return Error(scanner.error());
  }
  // Cuts the input at what the scanner consumed, so Reader does not look at anything behind it.
  return decodeScannedNotification(bytes.substr(0, used), out);
}

}  // namespace nr

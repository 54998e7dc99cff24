/*
 * Checks that a multipart/form-data body is well formed without extracting its parts.
 * isMultipartForm recognises the content type and yields the boundary; checkMultipartForm then
 * walks the body once, through the preamble and then part by part, until a closing delimiter or
 * the first error. The walk consumes one string_view from the front, so the body is not copied
 * apart from lines quoted in errors. A default Error means the body was accepted.
 */
#include "realtime/multipart.h"

namespace nr::http {

namespace {

// ASCII only, so the result does not depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lower(s[i]) != lower(prefix[i])) return false;
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isTokenChar(char c) {
  // Bytes from 0x80 up are refused whether char is signed (they are negative) or unsigned.
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// The next line, line feed included (the last one may lack it).
std::string_view nextLine(std::string_view& rest) {
  // Takes at least one byte from a non-empty rest, which is what lets the loops that call it end.
  const size_t nl = rest.find('\n');
  const size_t len = nl == std::string_view::npos ? rest.size() : nl + 1;
  std::string_view line = rest.substr(0, len);
  rest.remove_prefix(len);
  return line;
}

std::string_view withoutNewline(std::string_view line) {
  // The order matters: the carriage return is last only once the line feed is gone. A line ending
  // in a bare line feed is accepted as well.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

bool isMultipartForm(std::string_view contentType, std::string& boundary) {
  // Cleared first, so that the caller never sees an old value. The result can be true with the
  // boundary still empty; checkMultipartForm reports that case.
  boundary.clear();
  const size_t semi = contentType.find(';');
  // The length, 19, together with the prefix test makes this an equality that ignores case;
  // "multipart/form-data2" fails on length.
  if (trimBlanks(contentType.substr(0, semi)).size() != 19 ||
      !startsWithIgnoreCase(trimBlanks(contentType.substr(0, semi)), "multipart/form-data"))
    return false;
  std::string_view params = semi == std::string_view::npos ? std::string_view{} : contentType.substr(semi + 1);
  while (!params.empty()) {
    const size_t next = params.find(';');
    std::string_view p = trimBlanks(params.substr(0, next));
    params = next == std::string_view::npos ? std::string_view{} : params.substr(next + 1);
    const size_t eq = p.find('=');
    if (eq == std::string_view::npos) continue;
    if (trimBlanks(p.substr(0, eq)).size() != 8 || !startsWithIgnoreCase(trimBlanks(p.substr(0, eq)), "boundary"))
      continue;
    std::string_view v = trimBlanks(p.substr(eq + 1));
    // The size test keeps a lone quote, which is both front and back, from being taken as a pair.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // The loop goes on, so the last boundary parameter wins.
    boundary = v;
  }
  return true;
}

Error checkMultipartForm(std::string_view body, std::string_view boundary) {
  if (boundary.empty()) return Error("multipart: no boundary in Content-Type");
  const std::string dash = "--" + std::string(boundary);
  std::string_view rest = body;

  // Preamble, up to the first delimiter line.
  for (;;) {
    if (rest.empty()) return Error("multipart: NextPart: EOF");
    std::string_view line = withoutNewline(nextLine(rest));
    if (line.substr(0, dash.size()) != dash) continue;
    std::string_view after = line.substr(dash.size());
    if (after.substr(0, 2) == "--" && trimBlanks(after.substr(2)).empty()) return {};  // no parts at all
    // Anything else after the boundary makes this an ordinary preamble line: with boundary "b",
    // "--bx" is skipped.
    if (trimBlanks(after).empty()) break;
  }

  // The leading line feed ties the match to the start of a line, so "x--b" inside content does not
  // end a part.
  const std::string delimiter = "\n" + dash;
  for (;;) {
    // Header lines up to an empty one.
    for (bool first = true;; first = false) {
      if (rest.empty()) return Error("multipart: NextPart: unexpected EOF in part headers");
      std::string_view line = withoutNewline(nextLine(rest));
      // This may be the very first line: a part without headers is accepted.
      if (line.empty()) break;
      // A continuation needs a header before it, so the first line cannot be one.
      if (first && (line.front() == ' ' || line.front() == '\t'))
        return Error("multipart: malformed MIME header initial line: " + std::string(line));
      if (line.front() == ' ' || line.front() == '\t') continue;  // continuation
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0)
        return Error("multipart: malformed MIME header line: " + std::string(line));
      // The name must consist of token characters up to the colon, so "Name : x" fails on its
      // blank.
      for (char c : line.substr(0, colon))
        if (!isTokenChar(c)) return Error("multipart: malformed MIME header line: " + std::string(line));
    }
    // Content up to the next delimiter.
    const size_t at = rest.find(delimiter);
    if (at == std::string_view::npos) return Error("multipart: NextPart: unexpected EOF in part content");
    rest.remove_prefix(at + delimiter.size());
    if (rest.substr(0, 2) == "--") return {};  // the closing delimiter; the epilogue is not looked at
    std::string_view line = nextLine(rest);
    // Stricter than the preamble: after a match in content only blanks and a line feed may follow,
    // so "--bx" is an error here. The empty test covers a body that stops right after the boundary
    // and guards back().
    if (!trimBlanks(withoutNewline(line)).empty() || line.empty() || line.back() != '\n')
      return Error("multipart: NextPart: malformed delimiter line");
  }
}

}  // namespace nr::http

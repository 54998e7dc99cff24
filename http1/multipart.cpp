/*
 * Checks multipart/form-data bodies piece by piece without storing them. isMultipartForm takes the
 * boundary out of the Content-Type; a MultipartChecker built with it gets the body through feed,
 * in pieces cut anywhere, and then one finish call that judges whether the body ended in a valid
 * place. feed collects lines and hands them to line, which moves the state on, while part content
 * is searched for the delimiter directly. A failure goes through fail and is final: the stored
 * error is returned from then on.
 */
#include "http1/multipart.h"

namespace nr::http {

namespace {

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
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// A CR is removed even without a line feed behind it, which matters for the last line passed by
// finish.
std::string_view withoutNewline(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

bool isMultipartForm(std::string_view contentType, std::string& boundary) {
  boundary.clear();
  const size_t semi = contentType.find(';');
  // The length test (19 characters) turns the prefix test into equality, so
  // "multipart/form-database" is refused.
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
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // If the parameter is repeated, the last one wins.
    boundary = v;
  }
  // True even without a boundary; a checker built with the empty one has failed from its
  // constructor on.
  return true;
}

// delimiter_ is built from dash_, so dash_ must stay declared before it: members are initialised
// in declaration order.
MultipartChecker::MultipartChecker(std::string_view boundary)
    : dash_("--" + std::string(boundary)), delimiter_("\n" + dash_), state_(State::Preamble) {
  if (boundary.empty()) fail("multipart: no boundary in Content-Type");
}

Error MultipartChecker::fail(std::string text) {
  state_ = State::Failed;
  error_ = Error(std::move(text));
  line_.clear();
  carry_.clear();
  return error_;
}

Error MultipartChecker::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    switch (state_) {
      case State::Done:
        return {};  // the epilogue is not looked at
      case State::Failed:
        return error_;
      case State::Content: {
        // Content up to the next delimiter, which may begin in bytes kept
        // from before.
        std::string window = carry_;
        // The window is the kept bytes plus at most one delimiter's length of new ones, enough for
        // a match that begins in the kept bytes.
        const size_t fromCarry = window.size();
        window.append(bytes.substr(0, std::min(bytes.size(), delimiter_.size())));
        size_t at = window.find(delimiter_);
        size_t consumed;  // bytes of `bytes` up to the end of the delimiter
        if (at != std::string::npos) {
          // With boundary "b" the delimiter is "\n--b", 4 bytes. If carry_ holds "\n-" and "-b"
          // arrives, at is 0 and 0 + 4 - 2 = 2 new bytes are consumed.
          consumed = at + delimiter_.size() - fromCarry;
        } else {
          const size_t inBytes = bytes.find(delimiter_);
          if (inBytes == std::string_view::npos) {
            // A piece shorter than the delimiter is joined to the older kept bytes, since a
            // delimiter can be spread over several small pieces.
            const std::string_view all = bytes.size() >= delimiter_.size() ? bytes : std::string_view(window);
            // One byte less than the delimiter suffices, because a whole one would have been
            // found; it also keeps consumed above zero on the next match.
            const size_t keep = std::min(all.size(), delimiter_.size() - 1);
            carry_.assign(all.substr(all.size() - keep));
            return {};
          }
          consumed = inBytes + delimiter_.size();
        }
        carry_.clear();
        bytes.remove_prefix(consumed);
        state_ = State::AfterDelimiter;
        break;
      }
      case State::AfterDelimiter:
        // "--" right behind the delimiter closes the body.
        line_.push_back(bytes.front());
        bytes.remove_prefix(1);
        if (line_.size() == 1 && line_[0] == '-') break;
        if (line_ == "--") {
          line_.clear();
          state_ = State::Done;
          return {};
        }
        // The bytes already taken stay in line_, so "-x" is still judged as part of the delimiter
        // line and refused there.
        state_ = State::DelimiterLine;
        // The line feed may be the very byte just taken; without this step the next line would be
        // joined to this one.
        if (line_.back() == '\n') {
          std::string text = std::move(line_);
          line_.clear();
          if (Error e = line(text, true)) return e;
        }
        break;
      default: {
        // A line of the preamble, of a part's header or behind a delimiter.
        const size_t nl = bytes.find('\n');
        const size_t take = nl == std::string_view::npos ? bytes.size() : nl + 1;
        // Only the first kMaxLine bytes of a line are kept.
        const size_t room = lineTooLong_ ? 0 : kMaxLine - line_.size();
        line_.append(bytes.substr(0, std::min(take, room)));
        // take counts the line feed, so a line of exactly kMaxLine bytes with it still fits.
        if (take > room) lineTooLong_ = true;
        bytes.remove_prefix(take);
        if (nl == std::string_view::npos) break;
        std::string text = std::move(line_);
        line_.clear();
        if (Error e = line(text, true)) return e;
        // Reset only now, because line reads the flag.
        lineTooLong_ = false;
        break;
      }
    }
  }
  return state_ == State::Failed ? error_ : Error{};
}

Error MultipartChecker::finish() {
  switch (state_) {
    case State::Done:
      return {};
    case State::Failed:
      return error_;
    case State::Content:
      return fail("multipart: NextPart: unexpected EOF in part content");
    case State::AfterDelimiter:
      return fail("multipart: NextPart: malformed delimiter line");
    default:
      break;
  }
  // The last line lacks its line feed (or there is none).
  if (!line_.empty() || lineTooLong_) {
    std::string text = std::move(line_);
    line_.clear();
    if (Error e = line(text, false)) return e;
    if (state_ == State::Done) return {};
  }
  switch (state_) {
    case State::Preamble: return fail("multipart: NextPart: EOF");
    case State::Headers: return fail("multipart: NextPart: unexpected EOF in part headers");
    // Reached when the last bytes are a lone CR, which line takes for the empty line ending the
    // header.
    case State::Content: return fail("multipart: NextPart: unexpected EOF in part content");
    case State::DelimiterLine:
    case State::AfterDelimiter: return fail("multipart: NextPart: malformed delimiter line");
    default: return state_ == State::Failed ? error_ : Error{};
  }
}

// A whole line (with its line feed when complete). lineTooLong_ tells that
// only its first kMaxLine bytes are in `text`.
Error MultipartChecker::line(std::string_view text, bool complete) {
  const std::string_view bare = withoutNewline(text);
  switch (state_) {
    case State::Preamble: {
      if (lineTooLong_ || bare.substr(0, dash_.size()) != dash_) return {};
      // What follows the boundary decides: "--b--" ends the body, "--b" with at most blanks opens
      // the first part, and "--bx" is passed over as preamble.
      const std::string_view after = bare.substr(dash_.size());
      if (after.substr(0, 2) == "--" && trimBlanks(after.substr(2)).empty()) {
        state_ = State::Done;  // no parts at all
      } else if (trimBlanks(after).empty()) {
        state_ = State::Headers;
        firstHeader_ = true;
      }
      return {};
    }
    case State::Headers: {
      if (lineTooLong_) return fail("multipart: malformed MIME header line: " + std::string(bare));
      if (bare.empty()) {
        state_ = State::Content;
        return {};
      }
      const bool first = firstHeader_;
      firstHeader_ = false;
      if (first && (bare.front() == ' ' || bare.front() == '\t'))
        return fail("multipart: malformed MIME header initial line: " + std::string(bare));
      if (bare.front() == ' ' || bare.front() == '\t') return {};  // continuation
      // Only the name in front of the colon is checked: "A b: c" fails on its blank.
      const size_t colon = bare.find(':');
      if (colon == std::string_view::npos || colon == 0)
        return fail("multipart: malformed MIME header line: " + std::string(bare));
      for (char c : bare.substr(0, colon))
        if (!isTokenChar(c)) return fail("multipart: malformed MIME header line: " + std::string(bare));
      return {};
    }
    case State::DelimiterLine:
      // complete is false only when finish passes a line without its line feed, and a delimiter
      // line needs one.
      if (lineTooLong_ || !complete || !trimBlanks(bare).empty())
        return fail("multipart: NextPart: malformed delimiter line");
      state_ = State::Headers;
      firstHeader_ = true;
      return {};
    default:
      return {};
  }
}

Error checkMultipartForm(std::string_view body, std::string_view boundary) {
  MultipartChecker checker(boundary);
  if (Error e = checker.feed(body)) return e;
  return checker.finish();
}

}  // namespace nr::http

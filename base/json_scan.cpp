/*
 * Runs a state machine over JSON text, with a stack of open objects and arrays, to check the
 * syntax and find where the first value ends. feed() takes the input piece by piece and keeps its
 * place in the members between calls, so a piece may end anywhere, even inside an escape or a
 * number. finish() settles what the end of input means for the state reached. Done and Failed both
 * last until reset(), which must come before the scanner is used for another value.
 */
#include "base/json_scan.h"

#include <cstdio>

#include "base/json_bytes.h"

namespace nr {

namespace {

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: break;
  }
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  char buf[8];
  // The longest result, such as '\x00', takes six characters and the terminator, so it fits the
  // eight bytes.
  std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  return buf;
}

}  // namespace

// The hex count and the literal pointers need no clearing: each is set on the way into the state
// that reads it.
void JsonScanner::reset() {
  st_ = St::BeginValue;
  stack_.clear();
  error_.clear();
}

// Sets the member state itself, since feed() returns straight away on an error and never copies
// its local state back; *used is then left unwritten.
JsonScanner::Status JsonScanner::fail(const char* what, unsigned char c) {
  st_ = St::Failed;
  error_ = "invalid character " + quoteChar(c) + " " + what;
  return Status::Error;
}

// With kMaxDepth levels open, the next '{' or '[' fails, which bounds the memory that nested input
// can take.
bool JsonScanner::push(Frame f) {
  if (stack_.size() >= kMaxDepth) {
    st_ = St::Failed;
    error_ = "exceeded max depth";
    return false;
  }
  stack_.push_back(static_cast<char>(f));
  return true;
}

JsonScanner::Status JsonScanner::feed(const char* data, size_t size, size_t* used) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(data);
  const auto* const end = begin + size;
  const auto* p = begin;
  // The state lives in a local while the bytes are scanned (a byte read
  // through an unsigned char may alias the member, which would keep it in
  // memory), and goes back to the member on the way out.
  St st = st_;
  if (st == St::Done) {
    *used = 0;
    return Status::Done;
  }
  if (st == St::Failed) return Status::Error;
  // A value has ended: the top level is done, or what encloses it goes on.
  auto valueDone = [&] {
    // Closing brackets pop their own frame before calling this, so an empty stack means the
    // outermost value has just ended.
    if (stack_.empty()) return true;
    st = St::EndValue;
    return false;
  };
  while (p < end) {
    unsigned char c = *p;
    switch (st) {
      case St::BeginValueOrEmpty:
        if (isSpace(c)) break;
        // Only the state right after '[' accepts ']' here. After a comma the state is BeginValue,
        // so "[]" passes and "[1,]" fails at the bracket.
        if (c == ']') {
          stack_.pop_back();
          if (valueDone()) goto done_after;
          break;
        }
        [[fallthrough]];
      case St::BeginValue:
        if (isSpace(c)) break;
        switch (c) {
          case '{':
            if (!push(ObjectKey)) return Status::Error;
            st = St::BeginStringOrEmpty;
            break;
          case '[':
            if (!push(Array)) return Status::Error;
            st = St::BeginValueOrEmpty;
            break;
          case '"': st = St::InString; break;
          case '-': st = St::Neg; break;
          case '0': st = St::Zero; break;
          case 't': literal_ = "rue", literalName_ = "true", st = St::Literal; break;
          case 'f': literal_ = "alse", literalName_ = "false", st = St::Literal; break;
          case 'n': literal_ = "ull", literalName_ = "null", st = St::Literal; break;
          default:
            if (c >= '1' && c <= '9') {
              st = St::Digits;
              break;
            }
            return fail("looking for beginning of value", c);
        }
        break;
      case St::BeginStringOrEmpty:
        if (isSpace(c)) break;
        if (c == '}') {
          stack_.pop_back();
          if (valueDone()) goto done_after;
          break;
        }
        [[fallthrough]];
      case St::BeginString:
        if (isSpace(c)) break;
        if (c != '"') return fail("looking for beginning of object key string", c);
        st = St::InString;
        break;
      case St::InString:
        // The string's ordinary bytes in one go.
        p = json::skipPlain<json::kStopControl>(p, end);
        // The state stays InString, so the next piece carries on inside the same string.
        if (p == end) goto more;
        c = *p;
        // Keys and values end alike; for a key, the ObjectKey frame on top makes EndValue ask for
        // a colon next.
        if (c == '"') {
          if (valueDone()) goto done_after;
        } else if (c == '\\') {
          st = St::InStringEsc;
        } else {
          return fail("in string literal", c);
        }
        break;
      case St::InStringEsc:
        switch (c) {
          case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
            st = St::InString;
            break;
          case 'u':
            hexLeft_ = 4;
            st = St::InStringEscU;
            break;
          default:
            return fail("in string escape code", c);
        }
        break;
      case St::InStringEscU:
        if (!isHex(c)) return fail("in \\u hexadecimal character escape", c);
        if (--hexLeft_ == 0) st = St::InString;
        break;
      case St::Neg:
        if (c == '0') {
          st = St::Zero;
        } else if (c >= '1' && c <= '9') {
          st = St::Digits;
        } else {
          return fail("in numeric literal", c);
        }
        break;
      case St::Digits:
        if (isDigit(c)) break;
        [[fallthrough]];
      // A digit after a leading zero ends the number: "01" at the top level is Done with one byte
      // used, while in "[01]" the '1' fails as a byte after an array element.
      case St::Zero:
        if (c == '.') {
          st = St::Dot;
        } else if (c == 'e' || c == 'E') {
          st = St::Exp;
        } else {
          if (valueDone()) goto done_before;
          // Skips the ++p below, so EndValue sees this same byte: in "[12,3]" the comma ends 12
          // and is then read as the separator.
          continue;  // the byte belongs to what follows the number
        }
        break;
      case St::Dot:
        if (!isDigit(c)) return fail("after decimal point in numeric literal", c);
        st = St::DotDigits;
        break;
      case St::DotDigits:
        if (isDigit(c)) break;
        if (c == 'e' || c == 'E') {
          st = St::Exp;
          break;
        }
        if (valueDone()) goto done_before;
        continue;
      case St::Exp:
        if (c == '+' || c == '-') {
          st = St::ExpSign;
          break;
        }
        [[fallthrough]];
      case St::ExpSign:
        if (!isDigit(c)) return fail("in exponent of numeric literal", c);
        st = St::ExpDigits;
        break;
      case St::ExpDigits:
        if (isDigit(c)) break;
        if (valueDone()) goto done_before;
        continue;
      case St::Literal:
        if (c != static_cast<unsigned char>(*literal_)) {
          std::string what = std::string("in literal ") + literalName_ + " (expecting " +
                             quoteChar(static_cast<unsigned char>(*literal_)) + ")";
          return fail(what.c_str(), c);
        }
        // Reaching the terminator means the whole word matched; only then may valueDone() run, as
        // it changes the state.
        if (*++literal_ == '\0' && valueDone()) goto done_after;
        break;
      case St::EndValue: {
        if (isSpace(c)) break;
        // The stack cannot be empty here, because valueDone() chooses EndValue only while a frame
        // is open. The reference lets a frame switch between key and value in place, without a
        // push or pop.
        char& top = stack_.back();
        if (top == ObjectKey) {
          if (c != ':') return fail("after object key", c);
          top = ObjectValue;
          st = St::BeginValue;
        } else if (top == ObjectValue) {
          if (c == ',') {
            top = ObjectKey;
            st = St::BeginString;
          } else if (c == '}') {
            stack_.pop_back();
            if (valueDone()) goto done_after;
          } else {
            return fail("after object key:value pair", c);
          }
        } else {
          if (c == ',') {
            st = St::BeginValue;
          } else if (c == ']') {
            stack_.pop_back();
            if (valueDone()) goto done_after;
          } else {
            return fail("after array element", c);
          }
        }
        break;
      }
      case St::Done:
      case St::Failed:
        break;  // never the state inside the loop
    }
    ++p;
  }
more:
  st_ = st;
  *used = size;
  return Status::More;
done_after:  // the value's last byte is the one at p
  ++p;
done_before:  // the value ended before the byte at p
  // For "{} x" the brace is counted and *used is 2. A number ends at the byte after it, which is
  // not counted: if "12" and " " come as two pieces, the second call returns Done with *used 0.
  st_ = St::Done;
  *used = static_cast<size_t>(p - begin);
  return Status::Done;
}

JsonScanner::Status JsonScanner::finish() {
  switch (st_) {
    case St::Done:
      return Status::Done;
    case St::Failed:
      return Status::Error;
    case St::Zero:
    case St::Digits:
    case St::DotDigits:
    case St::ExpDigits:
      // Only a number can be complete without a closing byte, and only outside brackets: "12" is
      // Done, while "[12", "1." and empty input are errors.
      if (stack_.empty()) {
        st_ = St::Done;
        return Status::Done;
      }
      break;
    default:
      break;
  }
  st_ = St::Failed;
  error_ = "unexpected EOF";
  return Status::Error;
}

}  // namespace nr

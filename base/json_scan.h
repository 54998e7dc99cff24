#pragma once
// An incremental JSON syntax scanner. It is fed bytes in pieces of any size,
// checks them against the JSON grammar and says where the first value ends,
// so a caller can stop reading there and leave the rest unread.

#include <cstddef>
#include <cstdint>
#include <string>

namespace nr {

class JsonScanner {
 public:
  enum class Status { More, Done, Error };

  static constexpr size_t kMaxDepth = 10000;

  void reset();

  // Scans bytes until the first value is complete. Done: the value ends after
  // *used bytes of this piece. More: every byte was taken and more are needed.
  // Error: a syntax error, see error().
  Status feed(const char* data, size_t size, size_t* used);

  // No more input. Done when the value is complete (a top-level number ends
  // here), otherwise Error with "unexpected EOF".
  Status finish();

  const std::string& error() const { return error_; }

 private:
  enum class St : uint8_t {
    BeginValue,
    BeginValueOrEmpty,   // after '['
    BeginStringOrEmpty,  // after '{'
    BeginString,         // after ',' in an object
    InString,
    InStringEsc,
    InStringEscU,
    Neg,
    Zero,
    Digits,
    Dot,
    DotDigits,
    Exp,
    ExpSign,
    ExpDigits,
    Literal,
    EndValue,
    Done,
    Failed,
  };
  enum Frame : uint8_t { ObjectKey, ObjectValue, Array };

  Status fail(const char* what, unsigned char c);
  bool push(Frame f);

  St st_ = St::BeginValue;
  uint8_t hexLeft_ = 0;
  const char* literal_ = nullptr;  // rest of "true", "false" or "null" to match
  const char* literalName_ = nullptr;
  std::string stack_;  // of Frames: a record's few levels need no allocation
  std::string error_;
};

}  // namespace nr

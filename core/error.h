#pragma once
// A failure as a value: a text, or nothing.

#include <string>
#include <utility>

namespace nr {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), set_(true) {}

  explicit operator bool() const { return set_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  bool set_ = false;
};

}  // namespace nr

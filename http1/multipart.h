#pragma once
// Checking multipart/form-data request bodies, which the HTTP server parses
// while it reads them (and answers 400 when they are malformed).

#include <string>
#include <string_view>

#include "base/error.h"

namespace nr::http {

// Whether the Content-Type value names multipart/form-data; its boundary
// parameter, empty when there is none.
bool isMultipartForm(std::string_view contentType, std::string& boundary);

// Checks a body against the multipart grammar while it arrives: optional
// preamble, one or more parts (header lines, an empty line, content) each
// opened by a delimiter line, and the closing delimiter; anything after that
// is ignored. It holds one line at most (of the preamble, a part's header or
// a delimiter, up to kMaxLine bytes: a longer one is not a delimiter and is a
// malformed header line) and the few bytes that could begin a delimiter.
class MultipartChecker {
 public:
  static constexpr size_t kMaxLine = 8192;

  explicit MultipartChecker(std::string_view boundary);
  // The next bytes of the body. Once an error is returned, the body is bad
  // and further bytes change nothing.
  Error feed(std::string_view bytes);
  // The body has ended.
  Error finish();

 private:
  enum class State { Preamble, Headers, Content, AfterDelimiter, DelimiterLine, Done, Failed };
  Error line(std::string_view text, bool complete);
  Error fail(std::string text);

  std::string dash_;       // "--" and the boundary
  std::string delimiter_;  // "\n" and dash_
  State state_;
  Error error_;
  bool firstHeader_ = true;
  std::string line_;       // the line being read, up to kMaxLine bytes
  bool lineTooLong_ = false;
  std::string carry_;      // content bytes that may begin a delimiter
};

// Checks a whole body (as the checker fed once).
Error checkMultipartForm(std::string_view body, std::string_view boundary);

}  // namespace nr::http

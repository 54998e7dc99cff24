#pragma once
// A failure as a value: a kind that code can test (an error_code in the
// relay's own category) and the exact text that goes to the console. An Error
// that is not set is success.

#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

namespace nr {

// The kinds of failure that callers tell apart.
enum class errc {
  failed = 1,         // anything not named below: the text says what
  read_failed,        // the socket read failed
  peer_closed,        // the peer sent a close frame, or the connection ended under it
  protocol_violation, // the peer broke the WebSocket protocol
  read_limit,         // a message longer than the read limit
  bad_record,         // the bytes of a message are not a record
  write_failed,       // the socket refused a write
  write_timeout,      // a write ran out of its time
  control_deadline,   // a control frame could not get onto the socket in time (does not stay)
  close_sent,         // the close frame went out: nothing more may be written
  encode_failed,      // the record cannot be encoded
  listen_failed,      // a listener could not be opened
};

const std::error_category& relayCategory();

inline std::error_code make_error_code(errc e) { return {static_cast<int>(e), relayCategory()}; }

class Error {
 public:
  Error() = default;
  // A failure of no particular kind.
  explicit Error(std::string text) : Error(errc::failed, std::move(text)) {}
  Error(errc kind, std::string text) : text_(std::move(text)), kind_(static_cast<int>(kind)) {}

  explicit operator bool() const { return kind_ != 0; }
  const std::string& text() const { return text_; }
  std::error_code code() const { return kind_ ? make_error_code(static_cast<errc>(kind_)) : std::error_code(); }
  bool is(errc kind) const { return kind_ == static_cast<int>(kind); }

 private:
  // The kind alone, not a whole error_code: connections keep an Error each.
  std::string text_;
  int kind_ = 0;
};

}  // namespace nr

template <>
struct std::is_error_code_enum<nr::errc> : std::true_type {};

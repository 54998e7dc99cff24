/*
 * Gives each errc a short fixed text and supplies the category object that make_error_code() pairs
 * with the number.
 */
#include "base/error.h"

namespace nr {

namespace {

class RelayCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "notify-relay"; }
  std::string message(int ev) const override {
    switch (static_cast<errc>(ev)) {
      case errc::failed: return "failed";
      case errc::read_failed: return "read failed";
      case errc::peer_closed: return "connection closed by the peer";
      case errc::protocol_violation: return "protocol violation";
      case errc::read_limit: return "read limit exceeded";
      case errc::bad_record: return "not a record";
      case errc::write_failed: return "write failed";
      case errc::write_timeout: return "write timed out";
      case errc::control_deadline: return "control frame not sent in time";
      case errc::close_sent: return "close frame sent";
      case errc::encode_failed: return "record cannot be encoded";
      case errc::listen_failed: return "listen failed";
    }
    // Reached by a number that is no errc, such as 0, which Error keeps for success.
    return "unknown";
  }
};

}  // namespace

const std::error_category& relayCategory() {
  // One object for the whole process, made on first use: error categories compare by address, so a
  // second instance would make equal codes differ.
  static const RelayCategory category;
  return category;
}

}  // namespace nr

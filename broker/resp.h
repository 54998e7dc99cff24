#pragma once
// RESP on the wire, through hiredis's reply reader and command formatter:
// bytes in, replies out, with no socket.

#include <hiredis/hiredis.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nr::broker {

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

class RespReader {
 public:
  // Bytes received but not yet read as replies are held up to this bound; a
  // peer that sends more without ending a reply is at fault. Pub/sub
  // messages carry records, which are well under it.
  static constexpr size_t kMaxPending = 64 << 20;
  // What one reply may make, checked as its parts are made and before any
  // of them is allocated: elements of one array (a header such as
  // "*1000000000" would otherwise allocate gigabytes at once), and bytes of
  // the whole reply, counting each part's own size and its text. The
  // nesting depth is hiredis's own bound (seven levels). Pub/sub replies
  // are arrays of three; the largest command reply read is an answer per
  // channel of a 512-channel command.
  static constexpr size_t kMaxElements = 1 << 16;
  static constexpr size_t kMaxReplyBytes = 64 << 20;

  RespReader();
  ~RespReader();
  RespReader(const RespReader&) = delete;
  RespReader& operator=(const RespReader&) = delete;

  // Takes bytes; false once the stream is broken (see error()).
  bool feed(const char* data, size_t size);
  // The next whole reply, or none yet. Sets error() on a broken stream.
  Reply next();
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  struct Made;
  friend struct Made;
  redisReader* reader_;
  std::string error_;
  size_t made_ = 0;         // bytes of the reply being read
  std::string overBound_;   // what a part being made would have passed
};

// Appends one command, formatted as RESP, to out.
void appendCommand(std::string& out, const std::vector<std::string_view>& args);

// The text of a reply of type string, status or error.
inline std::string_view replyText(const redisReply& r) { return {r.str, r.len}; }

}  // namespace nr::broker

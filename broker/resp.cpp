#include "broker/resp.h"

#include <cstdlib>
#include <new>

namespace nr::broker {

RespReader::RespReader() : reader_(redisReaderCreate()) {
  if (!reader_) throw std::bad_alloc();
}

RespReader::~RespReader() { redisReaderFree(reader_); }

bool RespReader::feed(const char* data, size_t size) {
  if (failed()) return false;
  if (reader_->len - reader_->pos + size > kMaxPending) {
    error_ = "a reply over " + std::to_string(kMaxPending >> 20) + " MiB";
    return false;
  }
  if (redisReaderFeed(reader_, data, size) != REDIS_OK) {
    error_ = reader_->err ? reader_->errstr : "out of memory";
    return false;
  }
  return true;
}

Reply RespReader::next() {
  if (failed()) return nullptr;
  void* reply = nullptr;
  if (redisReaderGetReply(reader_, &reply) != REDIS_OK) {
    error_ = reader_->errstr[0] ? reader_->errstr : "protocol error";
    return nullptr;
  }
  return Reply(static_cast<redisReply*>(reply));
}

void appendCommand(std::string& out, const std::vector<std::string_view>& args) {
  // RESP by hand would be a few lines; hiredis's formatter is the reference.
  std::vector<const char*> argv(args.size());
  std::vector<size_t> lens(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    argv[i] = args[i].data();
    lens[i] = args[i].size();
  }
  char* cmd = nullptr;
  const int len = redisFormatCommandArgv(&cmd, static_cast<int>(args.size()), argv.data(), lens.data());
  if (len < 0 || !cmd) throw std::bad_alloc();
  out.append(cmd, static_cast<size_t>(len));
  redisFreeCommand(cmd);
}

}  // namespace nr::broker

#include "broker/resp.h"

#include <cstdlib>
#include <new>
#include <string>

namespace nr::broker {

// hiredis's own reply builders, wrapped so that every part of a reply is
// checked against the bounds before it is made. A part refused is reported
// to hiredis as an allocation failure, which breaks the stream; the reason
// is kept for error().
struct RespReader::Made {
  static inline redisReplyObjectFunctions base{};
  static inline redisReplyObjectFunctions bounded{};
  // The reader whose reply is being built (set around redisReaderGetReply).
  static inline thread_local RespReader* current = nullptr;

  static bool take(size_t bytes, size_t elements) {
    RespReader* r = current;
    if (!r) return true;
    if (elements > kMaxElements) {
      r->overBound_ = "a reply array of " + std::to_string(elements) + " elements (at most " +
                      std::to_string(kMaxElements) + ")";
      return false;
    }
    r->made_ += bytes + sizeof(redisReply);
    if (r->made_ > kMaxReplyBytes) {
      r->overBound_ = "a reply over " + std::to_string(kMaxReplyBytes >> 20) + " MiB";
      return false;
    }
    return true;
  }
  static void* string(const redisReadTask* t, char* s, size_t n) { return take(n, 0) ? base.createString(t, s, n) : nullptr; }
  static void* array(const redisReadTask* t, int n) {
    const size_t elements = n < 0 ? 0 : static_cast<size_t>(n);
    return take(elements * sizeof(redisReply*), elements) ? base.createArray(t, n) : nullptr;
  }
  static void* integer(const redisReadTask* t, long long v) { return take(0, 0) ? base.createInteger(t, v) : nullptr; }
  static void* nil(const redisReadTask* t) { return take(0, 0) ? base.createNil(t) : nullptr; }
  static redisReplyObjectFunctions* functions(const redisReplyObjectFunctions* defaults) {
    base = *defaults;
    bounded = base;
    bounded.createString = string;
    bounded.createArray = array;
    bounded.createInteger = integer;
    bounded.createNil = nil;
    return &bounded;
  }
};

RespReader::RespReader() : reader_(redisReaderCreate()) {
  if (!reader_) throw std::bad_alloc();
  // Set up once, from the defaults of the first reader made.
  static redisReplyObjectFunctions* const bounded = Made::functions(reader_->fn);
  reader_->fn = bounded;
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
  Made::current = this;
  const int status = redisReaderGetReply(reader_, &reply);
  Made::current = nullptr;
  if (status != REDIS_OK) {
    error_ = !overBound_.empty() ? overBound_ : reader_->errstr[0] ? reader_->errstr : "protocol error";
    return nullptr;
  }
  // A whole reply: the next one is counted from nothing.
  if (reply) made_ = 0;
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

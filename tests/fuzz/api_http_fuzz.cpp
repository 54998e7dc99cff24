// Any bytes as a publisher API request over HTTP/1.1, once its head has been
// read: the method, target and content type (the input's first three lines)
// and the body (the rest), through the route, the content-type check,
// protobuf's JSON reader and the request checks; and any reply message the
// body reads as, written back as JSON.
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/api_http.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view lines[3];
  for (auto& line : lines) {
    const size_t nl = in.find('\n');
    line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  nr::api::HttpRequest r{lines[0], lines[1], std::nullopt, in};
  if (!lines[2].empty()) r.contentType = lines[2];
  nr::api::HttpCall c = nr::api::readCall(r);
  // Exactly one of the two: an answer, or a message to serve.
  if (!c.answer == !c.message) std::abort();
  if (c.answer && (c.answer->status < 400 || c.answer->body.empty())) std::abort();
  if (c.message) (void)nr::api::replyAnswer(*c.message);
  return 0;
}

/*
 * Turns an HTTP/JSON request into a checked protobuf message or an error answer, and a reply
 * message back into JSON. readCall tests route, content type, body size, JSON and field limits in
 * that order, and the first test that fails decides the answer. Nothing here keeps state between
 * calls, and the views passed in are only read during the call.
 */
#include "api/api_http.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include "api/publisher.h"
#include "base/utf8.h"

namespace nr::api {

namespace {

std::string_view pathOf(std::string_view target) {
  const size_t q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

// "application/json", in any case, alone or with parameters.
bool isJson(std::string_view type) {
  const size_t semi = type.find(';');
  // Without a ';' semi is npos and substr takes the whole text. "Application/JSON ; charset=utf-8"
  // is cut to "Application/JSON ", trimmed, then matched letter by letter in lower case.
  std::string_view media = type.substr(0, semi);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  if (media.size() != kJson.size()) return false;
  for (size_t i = 0; i < media.size(); ++i) {
    char c = media[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kJson[i]) return false;
  }
  return true;
}

}  // namespace

// Callers use the result without testing for null, so a method added to the enum needs its case
// here as well.
std::unique_ptr<google::protobuf::Message> requestFor(grpc::RelayMethod method) {
  switch (method) {
    case grpc::RelayMethod::Publish:
      return std::make_unique<v1::PublishRequest>();
    case grpc::RelayMethod::PublishBatch:
      return std::make_unique<v1::PublishBatchRequest>();
    case grpc::RelayMethod::Presence:
      return std::make_unique<v1::PresenceRequest>();
  }
  return nullptr;
}

std::optional<http::Answer> routeAnswer(std::string_view method, std::string_view target,
                                        grpc::RelayMethod& call) {
  const std::string_view path = pathOf(target);
  // The match is exact and case-sensitive. On a 404 call is left unwritten, so it may be read only
  // when nothing is returned.
  if (path == "/v1/publish") call = grpc::RelayMethod::Publish;
  else if (path == "/v1/publish-batch") call = grpc::RelayMethod::PublishBatch;
  else if (path == "/v1/presence") call = grpc::RelayMethod::Presence;
  else return errorAnswer(404, "not found: " + std::string(path));
  if (method != "POST") {
    http::Answer a = errorAnswer(405, "method not allowed: " + std::string(method));
    a.set("allow", "POST");
    return a;
  }
  return std::nullopt;
}

// On return exactly one of answer and message is set, which is why the failing paths below reset
// the message.
HttpCall readCall(const HttpRequest& r) {
  HttpCall c;
  if (auto a = routeAnswer(r.method, r.target, c.method)) {
    c.answer = std::move(a);
    return c;
  }
  if (!r.contentType || !isJson(*r.contentType)) {
    c.answer = errorAnswer(415, r.contentType ? "content type must be application/json, got \"" +
                                                    std::string(*r.contentType) + "\""
                                              : std::string("content type must be application/json"));
    return c;
  }
  if (r.body.size() > kMaxBody) {
    c.answer = errorAnswer(413, "body larger than " + std::to_string(kMaxBody) + " bytes");
    return c;
  }
  c.message = requestFor(c.method);
  google::protobuf::util::JsonParseOptions options;
  // A misspelt field name gets a 400 instead of being dropped silently.
  options.ignore_unknown_fields = false;
  const auto status = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(r.body.data(), r.body.size()), c.message.get(), options);
  if (!status.ok()) {
    c.answer = errorAnswer(400, std::string(status.message()));
    c.message.reset();
    return c;
  }
  if (auto why = invalidRequest(c.method, *c.message)) {
    c.answer = errorAnswer(400, *why);
    c.message.reset();
  }
  return c;
}

http::Answer replyAnswer(const google::protobuf::Message& reply) {
  http::Answer a;
  a.contentType = kJson;
  google::protobuf::util::JsonPrintOptions options;
  // Without this the printer leaves out zero and false fields, and a client could not see
  // complete=false.
  options.always_print_primitive_fields = true;
  (void)google::protobuf::util::MessageToJsonString(reply, &a.body, options);
  return a;
}

http::Answer errorAnswer(int status, std::string_view message) {
  // The text as a JSON string, written by protobuf's JSON writer; text
  // that is not UTF-8 (a request's own bytes) goes percent-encoded.
  google::protobuf::Value text;
  text.set_string_value(validUtf8(message) ? std::string(message) : grpc::encodeGrpcMessage(message));
  std::string quoted;
  (void)google::protobuf::util::MessageToJsonString(text, &quoted);
  http::Answer a;
  a.status = status;
  a.contentType = kJson;
  // A protobuf Value holding a string prints as a bare JSON string, so quoted brings its own
  // quotes and escapes: a"b becomes {"error":"a\"b"}.
  a.body = "{\"error\":" + quoted + "}";
  return a;
}

}  // namespace nr::api

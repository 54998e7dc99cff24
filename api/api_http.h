#pragma once
// The publisher API's HTTP/JSON form, without sockets: which call a request
// asks for, its body read through protobuf's JSON mapping, and the answers
// (the reply's JSON, or an error with its status and a JSON body naming
// what was wrong).
//
//   POST /v1/publish        PublishRequest      -> PublishReply
//   POST /v1/publish-batch  PublishBatchRequest -> PublishBatchReply
//   POST /v1/presence       PresenceRequest     -> PresenceReply
//
// Bodies are "application/json" (parameters such as charset allowed); a
// field may be named by its JSON name or its proto name.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "http1/answer.h"
#include "servegrpc/grpc_answers.h"

namespace nr::api {

constexpr std::string_view kJson = "application/json";
// A request body larger than this is answered 413.
constexpr size_t kMaxBody = 4194304;

struct HttpRequest {
  std::string_view method;  // as sent, e.g. "POST"
  std::string_view target;  // origin form; a query is ignored
  std::optional<std::string_view> contentType;
  std::string_view body;
};

// What a request comes to: an answer at once (an error), or a call with its
// message read and checked.
struct HttpCall {
  std::optional<http::Answer> answer;
  grpc::RelayMethod method = grpc::RelayMethod::Publish;
  std::unique_ptr<google::protobuf::Message> message;
};

// The route alone, from the request line: 404 for an unknown path, 405 (with
// Allow) for a method other than POST; nothing when the body is wanted.
std::optional<http::Answer> routeAnswer(std::string_view method, std::string_view target,
                                        grpc::RelayMethod& call);

HttpCall readCall(const HttpRequest& request);

// 200 with the message's JSON form (every field, defaults included).
http::Answer replyAnswer(const google::protobuf::Message& reply);
// status with {"error": message}.
http::Answer errorAnswer(int status, std::string_view message);

// A new, empty request message for the call.
std::unique_ptr<google::protobuf::Message> requestFor(grpc::RelayMethod method);

}  // namespace nr::api

#pragma once
// The publisher API's calls, whatever form they came in (gRPC or
// HTTP/JSON): Publish and PublishBatch take the one delivery path and report
// where each record went (see Receipt); Presence counts a user's
// connections here and the other nodes subscribed to the user. Answers come
// through a callback on the caller's executor; nothing here waits on a
// thread.

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "core/delivery.h"
#include "core/registry.h"
#include "protos/relay_api.pb.h"
#include "servegrpc/grpc_answers.h"

namespace nr::broker {
class Link;
}

namespace nr::api {

namespace v1 = notifyrelay::v1;

// Items of a batch, and ids of a presence call, at most.
constexpr size_t kMaxItems = 10000;
// The longest a publish may wait for reports: a waiting call holds its
// stream (or its HTTP/1.1 connection) and its timer that long.
constexpr uint32_t kMaxWaitMs = 60000;
// A batch is delivered in runs of this many items, the event loop free
// between them.
constexpr size_t kBatchRun = 256;

// Why a request cannot be served as it is, naming the field (the answer is
// INVALID_ARGUMENT, or HTTP 400); nothing when it may.
std::optional<std::string> invalidRequest(const v1::PublishRequest& r);
std::optional<std::string> invalidRequest(const v1::PublishBatchRequest& r);
std::optional<std::string> invalidRequest(const v1::PresenceRequest& r);
// The same for the request message of a method.
std::optional<std::string> invalidRequest(grpc::RelayMethod method, const google::protobuf::Message& request);

class Publisher {
 public:
  // link: the broker, or none on a single node.
  Publisher(Delivery& delivery, Registry& registry, broker::Link* link)
      : delivery_(delivery), registry_(registry), link_(link) {}

  // Each request must be valid (invalidRequest). done() runs once, on ex.
  void publish(const v1::PublishRequest& request, const asio::any_io_executor& ex,
               std::function<void(v1::PublishReply)> done);
  void publishBatch(v1::PublishBatchRequest request, const asio::any_io_executor& ex,
                    std::function<void(v1::PublishBatchReply)> done);
  void presence(v1::PresenceRequest request, const asio::any_io_executor& ex,
                std::function<void(v1::PresenceReply)> done);

 private:
  Delivery& delivery_;
  Registry& registry_;
  broker::Link* link_;
};

}  // namespace nr::api

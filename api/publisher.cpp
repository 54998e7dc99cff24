/*
 * Carries out publish, batch and presence calls without blocking, handing each result to a
 * callback. A publish, alone or from a batch, goes through publishOne, whose shared Pending
 * gathers the events that allow an answer. A batch files those answers by item position and
 * replies when the last one is in. Presence counts connections in the registry, then adds node
 * counts from the broker link if there is one. The flags and counters carry no lock, so calls must
 * be made from the loop that ex runs on.
 */
#include "api/publisher.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <vector>

#include "broker/link.h"
#include "servegrpc/notification_server.h"

namespace nr::api {

std::optional<std::string> invalidRequest(const v1::PublishRequest& r) {
  if (r.wait_ms() > kMaxWaitMs)
    return "wait_ms: at most " + std::to_string(kMaxWaitMs) + ", got " + std::to_string(r.wait_ms());
  return std::nullopt;
}

std::optional<std::string> invalidRequest(const v1::PublishBatchRequest& r) {
  if (static_cast<size_t>(r.items_size()) > kMaxItems)
    return "items: at most " + std::to_string(kMaxItems) + ", got " + std::to_string(r.items_size());
  // The first bad item refuses the whole batch before anything is delivered. With wait_ms 70000 in
  // item 3 the text is "items[3].wait_ms: at most 60000, got 70000".
  for (int i = 0; i < r.items_size(); ++i)
    if (auto why = invalidRequest(r.items(i))) return "items[" + std::to_string(i) + "]." + *why;
  return std::nullopt;
}

std::optional<std::string> invalidRequest(const v1::PresenceRequest& r) {
  if (static_cast<size_t>(r.user_ids_size()) > kMaxItems)
    return "user_ids: at most " + std::to_string(kMaxItems) + ", got " + std::to_string(r.user_ids_size());
  return std::nullopt;
}

// The casts are unchecked: m must be the type that requestFor makes for this method.
std::optional<std::string> invalidRequest(grpc::RelayMethod method, const google::protobuf::Message& m) {
  switch (method) {
    case grpc::RelayMethod::Publish:
      return invalidRequest(static_cast<const v1::PublishRequest&>(m));
    case grpc::RelayMethod::PublishBatch:
      return invalidRequest(static_cast<const v1::PublishBatchRequest&>(m));
    case grpc::RelayMethod::Presence:
      return invalidRequest(static_cast<const v1::PresenceRequest&>(m));
  }
  return std::nullopt;
}

namespace {

// One publish on its way to its answer, on the caller's executor (its loop:
// everything below runs there). It answers once the delivery call has
// ended and, when it waits, once the receipt is complete or the wait is
// over.
struct Pending {
  Pending(const asio::any_io_executor& e, uint32_t wait, std::function<void(v1::PublishReply)> d)
      : ex(e), timer(e), waitMs(wait), receipt(std::make_shared<Receipt>(wait > 0)), done(std::move(d)) {}

  // Called after each event, in whatever order they come; answered turns later calls into no-ops.
  // With a wait of 500 ms, delivery ended at 2 ms and the receipt complete at 40 ms, the answer
  // goes out at 40 ms. If the receipt never completes, it goes out at 500 ms with what was
  // reported by then.
  void maybeAnswer() {
    if (answered || !delivered) return;
    if (waitMs > 0 && !expired && !complete) return;
    answered = true;
    // Cancelling ends the pending wait with an error, so the timer's handler lets go of this
    // object early instead of holding it for the full wait.
    timer.cancel();
    const Receipt::Report r = receipt->report();
    v1::PublishReply reply;
    reply.set_local_connections(r.localConnections);
    reply.set_nodes(r.nodes);
    reply.set_delivered(r.delivered);
    reply.set_complete(r.complete);
    // Moved to a local so that what the callback captured, such as a whole batch, need not live as
    // long as this object.
    auto d = std::move(done);
    d(std::move(reply));
  }

  asio::any_io_executor ex;
  asio::steady_timer timer;
  const uint32_t waitMs;
  ReceiptPtr receipt;
  std::function<void(v1::PublishReply)> done;
  bool delivered = false, expired = false, complete = false, answered = false;
};

void publishOne(Delivery& delivery, const v1::PublishRequest& request, const asio::any_io_executor& ex,
                std::function<void(v1::PublishReply)> done) {
  auto p = std::make_shared<Pending>(ex, request.wait_ms(), std::move(done));
  // Timer and completion callback are set up before deliver is called, so no completion can come
  // before there is something to hear it.
  if (p->waitMs > 0) {
    p->timer.expires_after(std::chrono::milliseconds(p->waitMs));
    p->timer.async_wait([p](const boost::system::error_code& ec) {
      if (ec) return;
      p->expired = true;
      p->maybeAnswer();
    });
    // Held weakly: the receipt lives in the delivery path as long as its
    // writes, which may outlast the answer.
    p->receipt->whenComplete([w = std::weak_ptr<Pending>(p)] {
      auto p = w.lock();
      if (!p) return;
      // Posting brings the flag change onto the loop and keeps maybeAnswer from running inside the
      // receipt's own call.
      asio::post(p->ex, [p] {
        p->complete = true;
        p->maybeAnswer();
      });
    });
  }
  delivery.deliver(recordFromRequest(request.notification()), ex,
                   [p] {
                     // dispatch may run this at once when already on the loop, so done can be
                     // called before publishOne returns.
                     asio::dispatch(p->ex, [p] {
                       p->delivered = true;
                       p->maybeAnswer();
                     });
                   },
                   p->receipt);
}

struct Batch {
  v1::PublishBatchRequest request;
  v1::PublishBatchReply reply;
  asio::any_io_executor ex;
  std::function<void(v1::PublishBatchReply)> done;
  // next is the first item not yet handed out; left counts items not yet answered, including those
  // not yet handed out.
  size_t next = 0, left = 0;
};

// Delivers the next run of the batch's items, then lets the loop breathe
// before the next run. Items are handed to the delivery path in their
// order, so one user's keep it.
void runBatch(Delivery& delivery, const std::shared_ptr<Batch>& b) {
  const size_t size = static_cast<size_t>(b->request.items_size());
  // 600 items go out as 0 to 255, 256 to 511 and 512 to 599.
  const size_t end = std::min(size, b->next + kBatchRun);
  for (; b->next < end; ++b->next) {
    const size_t i = b->next;
    publishOne(delivery, b->request.items(static_cast<int>(i)), b->ex, [b, i](v1::PublishReply r) {
      *b->reply.mutable_results(static_cast<int>(i)) = std::move(r);
      // Answers may come in any order, even during the loop above. Since left starts at the full
      // size, it reaches zero only at the last item's answer.
      if (--b->left == 0) {
        auto d = std::move(b->done);
        d(std::move(b->reply));
      }
    });
  }
  // delivery is captured by reference and must outlive the batch, while b keeps the request and
  // reply alive between runs.
  if (b->next < size) asio::post(b->ex, [&delivery, b] { runBatch(delivery, b); });
}

}  // namespace

void Publisher::publish(const v1::PublishRequest& request, const asio::any_io_executor& ex,
                        std::function<void(v1::PublishReply)> done) {
  publishOne(delivery_, request, ex, std::move(done));
}

void Publisher::publishBatch(v1::PublishBatchRequest request, const asio::any_io_executor& ex,
                             std::function<void(v1::PublishBatchReply)> done) {
  auto b = std::make_shared<Batch>();
  b->request = std::move(request);
  b->ex = ex;
  b->done = std::move(done);
  const int size = b->request.items_size();
  b->left = static_cast<size_t>(size);
  // All result slots exist before the first item is delivered, so an answer can be stored at its
  // index whichever comes first.
  for (int i = 0; i < size; ++i) b->reply.add_results();
  // With no items no callback would ever count down to zero, so the empty reply is sent from here.
  if (size == 0) {
    asio::post(ex, [b] { b->done(std::move(b->reply)); });
    return;
  }
  runBatch(delivery_, b);
}

void Publisher::presence(v1::PresenceRequest request, const asio::any_io_executor& ex,
                         std::function<void(v1::PresenceReply)> done) {
  auto reply = std::make_shared<v1::PresenceReply>();
  // Users are added in request order and repeated ids get an entry each; the node counts below are
  // matched by that position.
  for (const std::string& id : request.user_ids()) {
    v1::UserPresence* u = reply->add_users();
    u->set_user_id(id);
    uint32_t n = 0;
    registry_.visitAll(id, [&](const Registry::Held& held) { held.each([&](const ConnectionPtr&) { ++n; }); });
    u->set_local_connections(n);
  }
  if (!link_ || request.user_ids_size() == 0) {
    asio::post(ex, [reply, done = std::move(done)] { done(std::move(*reply)); });
    return;
  }
  std::vector<std::string> ids;
  ids.reserve(static_cast<size_t>(request.user_ids_size()));
  // The ids are moved out only now, after the loop above has read them from the request.
  for (std::string& id : *request.mutable_user_ids()) ids.push_back(std::move(id));
  link_->presence(std::move(ids), [reply, ex, done = std::move(done)](std::vector<uint32_t> counts) mutable {
    // Nothing known of other nodes while the link is down: none counted.
    for (size_t i = 0; i < counts.size() && i < static_cast<size_t>(reply->users_size()); ++i)
      reply->mutable_users(static_cast<int>(i))->set_nodes(counts[i]);
    asio::post(ex, [reply, done = std::move(done)] { done(std::move(*reply)); });
  });
}

}  // namespace nr::api

#pragma once
// The service implementation: hands each notification to the addressed
// user's open WebSocket connection.

#include <boost/asio/io_context.hpp>
#include <functional>

#include "core/async_mutex.h"
#include "core/notification.h"
#include "core/registry.h"
#include "protos/Notification.pb.h"

namespace nr {

// The record pushed for a request: texts copied, createdAt from its seconds
// only, in the local time zone. An absent createdAt reads as 0 seconds and an
// absent user as empty texts.
Notification recordFromRequest(const NotificationGrpcRequest& req);

class notificationServer {
 public:
  notificationServer(AsyncMutex& wsMu, Registry& ws, asio::io_context& io) : wsMu_(wsMu), ws_(ws), io_(io) {}

  // Prints the request's line, then delivers it on the I/O threads with the
  // registry lock held; done() runs once the delivery has ended, whatever
  // came of it. The caller's reply is always OK with an empty message.
  void SendGrpcNotification(NotificationGrpcRequest request, std::function<void()> done);

 private:
  AsyncMutex& wsMu_;
  Registry& ws_;
  asio::io_context& io_;
};

}  // namespace nr

#pragma once
// The service implementation: hands each notification to the addressed
// user's open WebSocket connection.

#include <boost/asio/io_context.hpp>
#include <functional>

#include "core/async_mutex.h"
#include "core/io_pool.h"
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
  notificationServer(AsyncMutex& wsMu, Registry& ws, IoPool& pool) : wsMu_(wsMu), ws_(ws), pool_(pool) {}

  // Prints the request's line, then delivers it with the registry lock held
  // (on the calling I/O thread as far as it can go without waiting); done() runs once the delivery has ended, whatever
  // came of it. The caller's reply is always OK with an empty message.
  void SendGrpcNotification(NotificationGrpcRequest request, std::function<void()> done);

 private:
  AsyncMutex& wsMu_;
  Registry& ws_;
  IoPool& pool_;
};

}  // namespace nr

#pragma once
// The service implementation: hands each notification to the delivery path.

#include <boost/asio/any_io_executor.hpp>
#include <functional>

#include "core/delivery.h"
#include "core/notification.h"
#include "protos/Notification.pb.h"

namespace nr {

// The record pushed for a request: texts copied, createdAt from its seconds
// only, in the local time zone. An absent createdAt reads as 0 seconds and an
// absent user as empty texts.
Notification recordFromRequest(const NotificationGrpcRequest& req);

class notificationServer {
 public:
  explicit notificationServer(Delivery& delivery) : delivery_(delivery) {}

  // Delivers the request's record; done() runs once the delivery has ended,
  // whatever came of it (see Delivery::deliver for where). The caller's
  // reply is always OK with an empty message.
  void SendGrpcNotification(const NotificationGrpcRequest& request, const asio::any_io_executor& ex,
                            std::function<void()> done);

 private:
  Delivery& delivery_;
};

}  // namespace nr

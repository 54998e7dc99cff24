/*
 * Builds the pushed record from a gRPC request and hands it to delivery_ with the caller's
 * executor and callback. The server only refers to its Delivery object, which therefore has to
 * outlive it.
 */
#include "servegrpc/notification_server.h"

namespace nr {

Notification recordFromRequest(const NotificationGrpcRequest& req) {
  Notification n;
  n.ID = req._id();
  n.Details = req.deatils();
  n.MainUID = req.mainuid();
  n.TargetID = req.targetid();
  n.IsReaded = req.isreded();
  n.CraetedAt = Time::fromUnixLocal(req.createdat().seconds());
  n.user.Name = req.user().name();
  n.user.Avatar = req.user().avatar();
  return n;
}

void notificationServer::SendGrpcNotification(const NotificationGrpcRequest& request, const asio::any_io_executor& ex,
                                              std::function<void()> done) {
  delivery_.deliver(recordFromRequest(request), ex, std::move(done));
}

}  // namespace nr

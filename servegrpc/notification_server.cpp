#include "servegrpc/notification_server.h"

#include <memory>

#include "core/console.h"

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

void notificationServer::SendGrpcNotification(NotificationGrpcRequest request, std::function<void()> done) {
  print("Sending notifjcation to user " + request.mainuid() + " : " + request.deatils() + "\n");
  auto req = std::make_shared<NotificationGrpcRequest>(std::move(request));
  std::string userId = req->mainuid();
  deliver(ws_, wsMu_, pool_.current(), std::move(userId), [req] { return recordFromRequest(*req); }, std::move(done));
}

}  // namespace nr

#include "servegrpc/notification_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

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
  asio::co_spawn(
      io_,
      [this, req = std::move(request), done = std::move(done)]() -> asio::awaitable<void> {
        co_await lookUpAndWrite(ws_, wsMu_, req.mainuid(), [&] { return recordFromRequest(req); });
        done();
      },
      asio::detached);
}

}  // namespace nr

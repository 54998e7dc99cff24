// Sends a notification with the generated grpc++ client stub.
//   send_notification [--target HOST:PORT] [--id S] [--details S] [--mainuid S]
//                     [--targetid S] [--isreded] [--seconds N] [--nanos N]
//                     [--name S] [--avatar S] [--no-created-at] [--no-user]
//                     [--repeat N]
// Prints "OK <reply bytes>" or "ERROR <code> <message>". --repeat sends it N
// times, one call after the other on one connection, and stops at the first
// failure.
#include <grpcpp/grpcpp.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "protos/Notification.grpc.pb.h"

int main(int argc, char** argv) {
  std::string target = "127.0.0.1:8090";
  NotificationGrpcRequest req;
  bool createdAt = true, user = true;
  long repeat = 1;
  int64_t seconds = 0;
  int32_t nanos = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << a << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--target") target = next();
    else if (a == "--id") req.set__id(next());
    else if (a == "--details") req.set_deatils(next());
    else if (a == "--mainuid") req.set_mainuid(next());
    else if (a == "--targetid") req.set_targetid(next());
    else if (a == "--isreded") req.set_isreded(true);
    else if (a == "--seconds") seconds = std::stoll(next());
    else if (a == "--nanos") nanos = std::stoi(next());
    else if (a == "--name") req.mutable_user()->set_name(next());
    else if (a == "--avatar") req.mutable_user()->set_avatar(next());
    else if (a == "--no-created-at") createdAt = false;
    else if (a == "--no-user") user = false;
    else if (a == "--repeat") repeat = std::stol(next());
    else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }
  if (createdAt) {
    req.mutable_createdat()->set_seconds(seconds);
    req.mutable_createdat()->set_nanos(nanos);
  }
  if (user) req.mutable_user();
  else req.clear_user();

  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  auto stub = NotificationGrpcService::NewStub(channel);
  google::protobuf::Empty reply;
  for (long n = 0; n < repeat; ++n) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    grpc::Status status = stub->SendGrpcNotification(&ctx, req, &reply);
    if (!status.ok()) {
      std::cout << "ERROR " << status.error_code() << " " << status.error_message() << "\n";
      return 1;
    }
  }
  std::cout << "OK " << reply.ByteSizeLong() << "\n";
  return 0;
}

// Any bytes as what a gRPC client sends, read by a real gRPC connection over
// a socket pair: HTTP/2 frames, header blocks, messages split anywhere. The
// client's side checks that what the server sends is a sequence of whole
// HTTP/2 frames that begins with the server's SETTINGS, and the connection
// must come to an end once the client has stopped sending.
//
// Input layout: byte 0 picks the size of the pieces the client writes (1 to
// 64 bytes, or all at once); the rest is the client's bytes, behind the
// client preface, which the target adds unless byte 1 is 0xFF.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <google/protobuf/stubs/logging.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/async_mutex.h"
#include "base/live.h"
#include "core/delivery.h"
#include "core/registry.h"
#include "servegrpc/grpc_connection.h"
#include "servegrpc/notification_server.h"
#include "tests/fuzz/socket_pair.h"

namespace asio = boost::asio;

namespace {

using fuzz::check;

void checkServerBytes(const std::string& bytes) {
  size_t at = 0;
  bool first = true;
  while (at < bytes.size()) {
    check(bytes.size() - at >= 9, "a cut frame header");
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    const size_t length = size_t{p[0]} << 16 | size_t{p[1]} << 8 | p[2];
    check(bytes.size() - at - 9 >= length, "a cut frame payload");
    if (first) check(p[3] == 0x4 && p[4] == 0, "a first frame that is not the server's SETTINGS");
    first = false;
    at += 9 + length;
  }
}

nr::Registry ws;
nr::AsyncMutex wsMu;
nr::Counters counters;
nr::Delivery delivery(ws, wsMu, counters);  // an empty registry is looked up without waiting
nr::notificationServer impl(delivery);
const std::string callerToken = "t";  // calls need it: both answers are reached
nr::GrpcContext context{impl, counters, callerToken};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // protobuf reports strings that are not UTF-8; the server answers those.
  google::protobuf::SetLogHandler(nullptr);
  fuzz::silenceStandardOutput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 200000) return 0;
  const size_t piece = fuzz::pieceSize(data[0], size);
  std::string bytes = data[1] == 0xFF ? "" : "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  bytes.append(reinterpret_cast<const char*>(data + 2), size - 2);

  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0, "socketpair");
  asio::io_context io(1);
  nr::LiveList live;
  nr::Socket serverSide(io.get_executor());
  serverSide.assign(asio::ip::tcp::v6(), fds[0]);
  nr::serveGrpcConnection(std::move(serverSide), live, context);
  fuzz::Client client(io, fds[1]);
  client.send(bytes.data(), bytes.size(), piece);
  checkServerBytes(client.received());
  check(live.size() == 0, "the connection is still on its list");
  return 0;
}

// Any bytes as what a client sends after the handshake, read by a real
// connection over a socket pair: the connection's own reader (buffer refills,
// frames split across reads, control frames between fragments, the rest of a
// message left unread, bytes that came behind the upgrade request) and its
// writer. The client's side checks everything the server sends: unmasked
// frames, echoes that are whole records written the way the encoder writes
// them, pongs within the control limit, a close frame only at the end. The
// registry must be empty once the connection has ended.
//
// Input layout: byte 0 picks the size of the pieces the client writes (1 to
// 64 bytes, or all at once), byte 1 how many of the following bytes count as
// having arrived behind the upgrade request; the rest is the client's bytes.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/async_mutex.h"
#include "base/live.h"
#include "core/counters.h"
#include "core/notification.h"
#include "core/registry.h"
#include "tests/fuzz/socket_pair.h"
#include "websocket/ws_codec.h"
#include "websocket/ws_connection.h"

namespace asio = boost::asio;

namespace {

using fuzz::check;

// Checks the server's bytes frame by frame.
void checkServerBytes(const std::string& bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t at = 0;
  std::string message;
  bool inMessage = false;
  bool closed = false;
  while (at < bytes.size()) {
    check(!closed, "a frame after the close frame");
    nr::websocket::FrameHeader h;
    check(nr::websocket::parseFrameHeader(p + at, bytes.size() - at, h), "a cut frame header");
    check(!h.masked && h.rsv == 0, "a masked frame or RSV bits from the server");
    at += h.size;
    check(h.length <= bytes.size() - at, "a cut frame payload");
    const std::string payload(bytes.data() + at, static_cast<size_t>(h.length));
    at += payload.size();
    switch (h.opcode) {
      case nr::websocket::kText:
      case nr::websocket::kContinuation:
        check((h.opcode == nr::websocket::kText) != inMessage, "a data frame out of order");
        check(payload.size() <= nr::WsConnection::kOutputFrame, "a data frame over the frame size");
        message += payload;
        inMessage = !h.fin;
        if (h.fin) {
          nr::Notification n;
          check(!nr::decodeNotification(message, n), "an echo that does not read back");
          std::string again;
          check(!nr::encodeNotification(n, again) && again == message, "an echo not written as the encoder writes it");
          message.clear();
        }
        break;
      case nr::websocket::kPong:
        check(h.fin && payload.size() <= nr::websocket::kMaxControlPayload, "a bad pong");
        break;
      case nr::websocket::kClose:
        check(h.fin && payload.size() != 1 && payload.size() <= nr::websocket::kMaxControlPayload, "a bad close frame");
        closed = true;
        break;
      default:
        check(false, "an unexpected opcode");
    }
  }
  check(!inMessage, "an unfinished message");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silenceStandardOutput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 100000) return 0;
  const size_t piece = fuzz::pieceSize(data[0], size);
  const size_t behind = std::min<size_t>(data[1], size - 2);
  const std::string buffered(reinterpret_cast<const char*>(data + 2), behind);
  const char* rest = reinterpret_cast<const char*>(data + 2 + behind);
  const size_t restSize = size - 2 - behind;

  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0, "socketpair");
  asio::io_context io(1);
  nr::Registry ws;
  nr::AsyncMutex wsMu;
  const nr::WsSettings settings{};  // limits as shipped
  nr::Counters counters;
  nr::LiveList live;
  nr::SendQueueTotal queued;
  const nr::WsContext context{ws, wsMu, settings, counters, queued};
  nr::Socket serverSide(io.get_executor());
  serverSide.assign(asio::ip::tcp::v4(), fds[0]);
  fuzz::Client client(io, fds[1]);

  auto conn = std::make_shared<nr::WsConnection>(std::move(serverSide), "fuzz", buffered, context);
  asio::co_spawn(conn->executor(), nr::WsConnection::serve(conn, live), asio::detached);
  conn.reset();

  // The client's bytes, a piece at a time, each piece read before the next
  // is written.
  client.send(rest, restSize, piece);
  checkServerBytes(client.received());
  check(ws.size() == 0, "the registry still holds the connection");
  check(live.size() == 0, "the connection is still on its list");
  return 0;
}

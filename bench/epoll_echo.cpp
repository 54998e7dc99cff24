// The floor for the echo benchmark: a minimal single-threaded epoll server on
// port 8088 that answers any WebSocket handshake with a fixed 101 and sends
// each client frame's payload back in one unmasked text frame. No JSON, no
// locks, no coroutines: what is left is the kernel's work.
//   epoll_echo [port]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

namespace {

// in holds bytes received but not yet used, and starts at the request or at a frame boundary
// whenever handle() returns.
struct Conn {
  std::string in;
  bool upgraded = false;
};

// Works through whatever has been buffered: first the request head, then as many whole frames as
// there are, gathering the replies in out for a single send. An incomplete request or frame stays
// in c.in until more bytes arrive.
void handle(int fd, Conn& c, std::string& out) {
  out.clear();
  if (!c.upgraded) {
    const size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return;
    c.in.erase(0, end + 4);
    c.upgraded = true;
    // The accept value is constant and not computed from the request's key. The load tool's client
    // looks only at the 101 status.
    out += "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  }
  size_t pos = 0;
  for (;;) {
    if (c.in.size() - pos < 2) break;
    const auto* p = reinterpret_cast<const uint8_t*>(c.in.data() + pos);
    // at is the offset just past the length field, where the mask begins if there is one.
    size_t len = p[1] & 0x7F, at = 2;
    if (len == 126) {
      if (c.in.size() - pos < 4) break;
      // The two length bytes come high byte first: 0x01 0x00 is 256.
      len = static_cast<size_t>(p[2]) << 8 | p[3];
      at = 4;
    } else if (len == 127) {
      break;  // not used by the benchmark
    }
    const bool masked = p[1] & 0x80;
    // A masked frame with 200 bytes of payload takes 4 + 4 + 200 = 208 bytes.
    const size_t total = at + (masked ? 4 : 0) + len;
    if (c.in.size() - pos < total) break;
    const uint8_t* mask = p + at;
    const uint8_t* payload = p + at + (masked ? 4 : 0);
    if (len < 126) {
      out.push_back(static_cast<char>(0x81));
      out.push_back(static_cast<char>(len));
    } else {
      out.push_back(static_cast<char>(0x81));
      out.push_back(126);
      out.push_back(static_cast<char>(len >> 8));
      out.push_back(static_cast<char>(len & 0xFF));
    }
    for (size_t i = 0; i < len; ++i) out.push_back(static_cast<char>(masked ? payload[i] ^ mask[i & 3] : payload[i]));
    pos += total;
  }
  // Erased once after the loop, so the remaining bytes are moved down once and not for each frame.
  c.in.erase(0, pos);
  if (!out.empty()) (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
}

}  // namespace

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 8088;
  // Non-blocking, so that the accept loop below ends when no connection is waiting instead of
  // stalling every client.
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  const int ep = ::epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  std::unordered_map<int, Conn> conns;
  // Shared by all connections to reuse its storage; handle() clears it first.
  std::string out;
  epoll_event events[256];
  char buf[16384];
  for (;;) {
    // A failed wait returns -1, so the loop below does nothing and the wait is repeated.
    const int n = ::epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == lfd) {
        for (;;) {
          const int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
          if (cfd < 0) break;
          ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = cfd;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, cfd, &cev);
          conns[cfd];
        }
        continue;
      }
      // One read per event is enough: epoll is level-triggered here and reports the socket again
      // while bytes remain.
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) {
        ::close(fd);
        // The kernel reuses descriptor numbers, so an entry left behind would pass its old state
        // to a new client.
        conns.erase(fd);
        continue;
      }
      Conn& c = conns[fd];
      c.in.append(buf, static_cast<size_t>(got));
      handle(fd, c, out);
    }
  }
}

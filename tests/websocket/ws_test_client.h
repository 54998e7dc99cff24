#pragma once
// A blocking WebSocket client for the tests that run the server in-process.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace nr {

// A blocking WebSocket client that reads whole messages, fragmented or not.
class WsTestClient {
 public:
  struct Message {
    int opcode = -1;  // 1 text, 8 close, -1 end of stream or time-out
    std::string payload;
  };

  // receiveBuffer > 0: a small receive buffer (set before connecting), so
  // that the server's writes to this client back up soon. A read waits
  // readTimeoutSeconds at the most.
  WsTestClient(unsigned short port, const std::string& user, int receiveBuffer = 0, int readTimeoutSeconds = 10) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    timeval tv{readTimeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const std::string req = "GET /ws/" + user +
                            " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: a2V5\r\n\r\n";
    ok_ = ok_ && ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
    while (ok_ && buf_.find("\r\n\r\n") == std::string::npos) ok_ = more();
    if (ok_) {
      ok_ = buf_.rfind("HTTP/1.1 101", 0) == 0;
      buf_.erase(0, buf_.find("\r\n\r\n") + 4);
    }
  }
  ~WsTestClient() { ::close(fd_); }
  bool ok() const { return ok_; }

  void sendFrame(uint8_t opcode, const std::string& payload) {
    std::string f;
    f.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      f.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(payload.size() >> 8));
      f.push_back(static_cast<char>(payload.size() & 0xFF));
    }
    f.append("\0\0\0\0", 4);  // a zero mask leaves the payload as it is
    f += payload;
    ::send(fd_, f.data(), f.size(), MSG_NOSIGNAL);
  }
  void sendText(const std::string& payload) { sendFrame(1, payload); }
  void sendClose() { sendFrame(8, std::string("\x03\xe8", 2)); }

  // The next message: a whole text message, a close frame, or the end.
  // Fragments of a text message that a close frame cuts short are counted
  // in cutMessages.
  Message read() {
    std::string message;
    bool inMessage = false;
    for (;;) {
      while (buf_.size() < 2)
        if (!more()) return {};
      const uint8_t b0 = static_cast<uint8_t>(buf_[0]);
      size_t len = static_cast<uint8_t>(buf_[1]) & 0x7F, at = 2;
      if (len == 126) {
        while (buf_.size() < 4)
          if (!more()) return {};
        len = static_cast<size_t>(static_cast<uint8_t>(buf_[2])) << 8 | static_cast<uint8_t>(buf_[3]);
        at = 4;
      } else if (len == 127) {
        while (buf_.size() < 10)
          if (!more()) return {};
        len = 0;
        for (int i = 2; i < 10; ++i) len = len << 8 | static_cast<uint8_t>(buf_[i]);
        at = 10;
      }
      while (buf_.size() < at + len)
        if (!more()) return {};
      const int op = b0 & 0x0F;
      const bool fin = b0 & 0x80;
      std::string payload = buf_.substr(at, len);
      buf_.erase(0, at + len);
      if (op == 8) {
        if (inMessage) ++cutMessages;
        return {8, payload};
      }
      if (op == 1 || op == 0) {
        if ((op == 1) == inMessage) return {-2, "a frame out of place"};
        inMessage = true;
        message += payload;
        if (fin) return {1, std::move(message)};
      }
    }
  }

  // The next text message, or nothing at a close frame or the end.
  std::optional<std::string> readText() {
    Message m = read();
    if (m.opcode != 1) return std::nullopt;
    return std::move(m.payload);
  }

  int cutMessages = 0;
  // A slow reader: a little at a time, with a pause before each read, so
  // that the server's sends often find room for only part of what they
  // hold.
  bool slow = false;

 private:
  bool more() {
    char tmp[65536];
    if (slow) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const ssize_t n = ::recv(fd_, tmp, slow ? 2048 : sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  bool ok_ = false;
  std::string buf_;
};

}  // namespace nr

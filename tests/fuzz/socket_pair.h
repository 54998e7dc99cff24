#pragma once
// The client's side of a socket pair, for fuzz targets that drive a real
// connection: feeding it the input a piece at a time and collecting what the
// server sends back.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

namespace asio = boost::asio;

// Standard output goes nowhere: connections print a line per event.
inline void silenceStandardOutput() {
  const int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, STDOUT_FILENO);
}

// The size of the pieces the client writes, from an input byte: 1 to 64
// bytes, or everything at once.
inline size_t pieceSize(uint8_t b, size_t whole) { return b < 64 ? b + 1u : whole; }

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

// The client: reads everything the server sends into received until the
// server ends the stream.
class Client {
 public:
  Client(asio::io_context& io, int fd) : io_(io), fd_(fd), socket_(io) {
    socket_.assign(asio::local::stream_protocol(), fd);
    asio::co_spawn(io, readAll(), asio::detached);
  }

  // Sends the bytes in pieces of the given size, letting the server run
  // after each, and stops early once the server has closed. Then ends the
  // sending side and runs until the server is done.
  void send(const char* bytes, size_t size, size_t piece) {
    bool peerGone = false;
    for (size_t at = 0; at < size && !peerGone; at += piece) {
      const size_t n = std::min(piece, size - at);
      size_t sent = 0;
      while (sent < n) {
        const ssize_t k = ::send(fd_, bytes + at + sent, n - sent, MSG_NOSIGNAL);
        if (k >= 0) {
          sent += static_cast<size_t>(k);
        } else if (errno != EAGAIN) {
          peerGone = true;
          break;
        }
        io_.restart();
        io_.poll();
      }
      io_.restart();
      while (io_.poll() > 0) {
      }
    }
    ::shutdown(fd_, SHUT_WR);
    io_.restart();
    io_.run();
  }

  const std::string& received() const { return received_; }

 private:
  asio::awaitable<void> readAll() {
    char buf[16384];
    for (;;) {
      boost::system::error_code ec;
      const size_t n = co_await socket_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      received_.append(buf, n);
      if (ec) co_return;
    }
  }

  asio::io_context& io_;
  int fd_;
  asio::local::stream_protocol::socket socket_;
  std::string received_;
};

}  // namespace fuzz

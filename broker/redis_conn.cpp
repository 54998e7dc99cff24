/*
 * Opens one connection and proves it usable before the caller counts on it: connect, then AUTH and
 * PING in a single write, then one status reply read for each. An empty Error means success; on
 * failure the socket is left for the caller to close.
 */
#include "broker/redis_conn.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace nr::broker {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string readFailure(const boost::system::error_code& ec) {
  return ec == asio::error::eof ? std::string("closed by redis") : "read: " + ec.message();
}

asio::awaitable<Error> openRedis(RedisConn& c, const tcp::resolver::results_type& at, const RedisAddress& a) {
  boost::system::error_code ec;
  co_await asio::async_connect(c.socket, at, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error("connect: " + ec.message());
  // A failure here is let pass: the write below overwrites ec.
  c.socket.set_option(tcp::no_delay(true), ec);
  std::string cmd;
  // One reply is due for PING and one more for AUTH, so with a password the loop ends after two.
  int replies = 1;
  if (!a.password.empty()) {
    if (a.user.empty()) appendCommand(cmd, {"AUTH", a.password});
    else appendCommand(cmd, {"AUTH", a.user, a.password});
    ++replies;
  }
  appendCommand(cmd, {"PING"});
  co_await asio::async_write(c.socket, asio::buffer(cmd), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error("write: " + ec.message());
  char buf[512];
  while (replies > 0) {
    const size_t n =
        co_await c.socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error(readFailure(ec));
    if (!c.reader.feed(buf, n)) co_return Error(c.reader.error());
    // One read may bring half a reply or both, so whole ones are taken until next() gives null
    // without having failed.
    while (replies > 0) {
      Reply r = c.reader.next();
      if (c.reader.failed()) co_return Error(c.reader.error());
      if (!r) break;
      if (r->type == REDIS_REPLY_ERROR) co_return Error(std::string(replyText(*r)));
      if (r->type != REDIS_REPLY_STATUS) co_return Error("unexpected answer to AUTH or PING");
      --replies;
    }
  }
  co_return Error();
}

}  // namespace nr::broker

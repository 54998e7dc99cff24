#pragma once
// One connection to a Redis server, as the links use it: the socket, the
// reply reader, and the bytes waiting to go out and going out.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "base/error.h"
#include "broker/redis_url.h"
#include "broker/resp.h"

namespace nr::broker {

struct RedisConn {
  explicit RedisConn(boost::asio::io_context& ctx) : socket(ctx) {}
  boost::asio::ip::tcp::socket socket;
  RespReader reader;
  std::string out, writing;
  bool busy = false;
};

// Connects, then sends AUTH when there is a password, and PING: a server
// that wants a password (or refuses this one) says so here, before the
// connection counts as made.
boost::asio::awaitable<Error> openRedis(RedisConn& c, const boost::asio::ip::tcp::resolver::results_type& at,
                                        const RedisAddress& credentials);

// Why a read failed, as the lines say it.
std::string readFailure(const boost::system::error_code& ec);

}  // namespace nr::broker

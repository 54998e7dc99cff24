#pragma once
// The broker's address: redis://[[user]:password@]host[:port][/db].

#include <string>
#include <string_view>

#include "base/error.h"

namespace nr::broker {

struct RedisAddress {
  std::string host;  // a name or an address (IPv6 without its brackets)
  unsigned short port = 6379;
  std::string user;      // empty: the default user
  std::string password;  // empty: no AUTH
  unsigned db = 0;       // pub/sub channels are the same in every database
  // host:port as shown in lines (never the password).
  std::string shown() const;
};

// Parses the URL. User and password may be percent-encoded. The error's text
// never holds the password.
Error parseRedisUrl(std::string_view url, RedisAddress& out);

}  // namespace nr::broker

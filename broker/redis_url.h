#pragma once
// The broker's address: redis://[[user]:password@]host[:port][/db].

#include <string>
#include <string_view>
#include <vector>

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
// `setting` names the setting in the error.
Error parseRedisUrl(std::string_view url, RedisAddress& out, std::string_view setting = "REDIS_URL");

// A Redis Cluster's seeds: redis://[[user]:password@]host:port[,host:port...]
// (a database other than 0 is refused: a cluster has only that one). The
// credentials go to `credentials`, each seed's host and port to `seeds`.
Error parseRedisClusterUrl(std::string_view url, RedisAddress& credentials, std::vector<RedisAddress>& seeds);

}  // namespace nr::broker

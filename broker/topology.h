#pragma once
// A Redis Cluster's slot table as CLUSTER SLOTS tells it: which primary
// owns each slot. Socket-free: the reply in, the table out.

#include <hiredis/hiredis.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "broker/redis_url.h"
#include "broker/slots.h"

namespace nr::broker {

struct Topology {
  static constexpr int16_t kNobody = -1;
  // Host and port of each primary that owns a slot (credentials as asked).
  std::vector<RedisAddress> primaries;
  std::array<int16_t, kSlots> owner;  // an index into primaries, or kNobody
  Topology() { owner.fill(kNobody); }
  size_t slotsKnown() const;
  // The primary's index, or kNobody.
  int16_t find(const RedisAddress& a) const;
};

bool sameEndpoint(const RedisAddress& a, const RedisAddress& b);

// Reads CLUSTER SLOTS' answer, asked of `asked` (whose host stands in for an
// empty one, and whose credentials every primary gets). False when it is
// not a slot table (a node not in cluster mode answers with an error).
bool parseClusterSlots(const redisReply& reply, const RedisAddress& asked, Topology& out);

// Reads a redirection, "MOVED <slot> <host>:<port>" or "ASK ..."; false for
// any other error.
bool parseRedirect(std::string_view error, uint16_t& slot, RedisAddress& to);

}  // namespace nr::broker

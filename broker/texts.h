#pragma once
// The broker's logger lines, byte for byte: operators and the tests match on
// them. Why a connection failed (the `why` and `error` parts) is told where
// the failure is found.

#include <cstdint>
#include <string>
#include <string_view>

namespace nr::broker::text {

inline std::string connected(std::string_view address, std::string_view nodeId) {
  return "broker: connected to redis " + std::string(address) + " as node " + std::string(nodeId);
}

// A connection attempt failed: logged when the reason changes, and at most
// every 30 s while it stays the same.
inline std::string cannotReach(std::string_view address, std::string_view error) {
  return "broker: cannot reach redis " + std::string(address) + ": " + std::string(error) + "; retrying";
}

inline std::string lost(std::string_view address, std::string_view why) {
  return "broker: lost redis " + std::string(address) + ": " + std::string(why) + "; reconnecting";
}

// Every held user subscribed again after the link came up.
inline std::string resubscribed(size_t users, long long ms) {
  return "broker: " + std::to_string(users) + " users subscribed in " + std::to_string(ms) + " ms";
}

// A Redis Cluster: every held user of one primary subscribed there after its
// link came up.
inline std::string resubscribedOn(size_t users, std::string_view address, long long ms) {
  return "broker: " + std::to_string(users) + " users subscribed on redis " + std::string(address) + " in " +
         std::to_string(ms) + " ms";
}
// No node of the cluster told its slot table.
inline std::string noSlotTable(std::string_view error) {
  return "broker: cannot read the cluster's slots from any known node: " + std::string(error) + "; retrying";
}
inline std::string slotTable(size_t primaries, size_t slots) {
  return "broker: cluster slots: " + std::to_string(slots) + " of 16384 on " + std::to_string(primaries) +
         " primaries";
}
// A primary that owns no slot any more: its connections are closed.
inline std::string retired(std::string_view address) {
  return "broker: redis " + std::string(address) + " no longer owns a slot; its connections are closed";
}

// Counts since the last heartbeat tick, one line each when not zero.
inline std::string nodeMessagesIgnored(uint64_t n) {
  return "broker: " + std::to_string(n) +
         " node messages ignored: not tagged with the nodes' secret, or an announce from a node not heard alive";
}
// "broker: N notifications for users not held here dropped: <why>".
inline std::string droppedElsewhere(uint64_t n, std::string_view why) {
  return "broker: " + std::to_string(n) + " notifications for users not held here dropped: " + std::string(why);
}
inline std::string droppedUnreachable(uint64_t n, std::string_view address) {
  return droppedElsewhere(n, "redis " + std::string(address) + " unreachable");
}
inline std::string droppedRefused(uint64_t n, std::string_view address, std::string_view refusal) {
  return droppedElsewhere(n, "redis " + std::string(address) + " refused them: " + std::string(refusal));
}
inline std::string droppedNoPrimary(uint64_t n) {
  return droppedElsewhere(n, "no redis primary is known for their slot");
}
inline std::string droppedMoved(uint64_t n, std::string_view address) {
  return droppedElsewhere(n, "redis " + std::string(address) + " no longer owns their slot");
}
inline std::string malformedDropped(uint64_t n) {
  return "broker: " + std::to_string(n) + " malformed messages dropped";
}
inline std::string tooManyWaiting(uint64_t n) {
  return "broker: " + std::to_string(n) + " notifications dropped: too many deliveries waiting";
}

}  // namespace nr::broker::text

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

// Counts since the last heartbeat tick, one line each when not zero.
inline std::string nodeMessagesIgnored(uint64_t n) {
  return "broker: " + std::to_string(n) +
         " node messages ignored: not tagged with the nodes' secret, or an announce from a node not heard alive";
}
inline std::string droppedUnreachable(uint64_t n, std::string_view address) {
  return "broker: " + std::to_string(n) + " notifications for users not held here dropped: redis " +
         std::string(address) + " unreachable";
}
inline std::string droppedRefused(uint64_t n, std::string_view address, std::string_view refusal) {
  return "broker: " + std::to_string(n) + " notifications for users not held here dropped: redis " +
         std::string(address) + " refused them: " + std::string(refusal);
}
inline std::string malformedDropped(uint64_t n) {
  return "broker: " + std::to_string(n) + " malformed messages dropped";
}
inline std::string tooManyWaiting(uint64_t n) {
  return "broker: " + std::to_string(n) + " notifications dropped: too many deliveries waiting";
}

}  // namespace nr::broker::text

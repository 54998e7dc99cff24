#pragma once
// What relay nodes say to each other on a broker channel, version 1. Every
// message starts with "nr1 ", a kind letter, a space and the sending node's
// id (1 to 64 bytes of letters, digits, '-', '_' and '.'), then a line feed:
//   nr1 R <node>\n<record>           a record for the channel's user: its
//                                    JSON text, as WebSocket clients get it
//   nr1 E <node>\n<error>\n<details> a record that did not encode: the
//                                    error (one line) and the details
//   nr1 A <node>\n                   the node has just registered the user
//   nr1 H <node>\n                   a node's heartbeat (on the nodes' shared
//                                    channel)
//   nr1 W <node>\n<receipt>\n<record>
//   nr1 U <node>\n<receipt>\n<error>\n<details>
//                                    as R and E, from a publisher waiting to
//                                    hear how the writes ended: the holder
//                                    reports back under the receipt number
//                                    (decimal, 1 to 2^64-1) on the sender's report
//                                    channel
//   nr1 D <node>\n<receipt> <delivered>
//                                    a holder's report: its writes of the
//                                    record have ended, <delivered> of them
//                                    completed
// Anything else is not a message of this version.
//
// Nodes that share a secret tag every message: the node id is followed by a
// blank and 64 lowercase hex digits, the HMAC-SHA256 under the secret of
// the channel's name, a line feed, and the message as it would be without
// the tag. A tag binds a message to its channel: a record for one user
// cannot be replayed on another's.

#include <cstdint>
#include <string>
#include <string_view>

namespace nr::broker {

struct Envelope {
  enum class Kind : char { Record = 'R', Unencodable = 'E', Announce = 'A', Heartbeat = 'H', Report = 'D' };
  Kind kind = Kind::Record;
  std::string_view node;
  std::string_view record;   // Record
  std::string_view error;    // Unencodable
  std::string_view details;  // Unencodable
  uint64_t receipt = 0;      // Record, Unencodable (0: nobody waits), Report
  uint32_t delivered = 0;    // Report
  std::string_view tag;      // 64 hex digits, or empty when untagged
};

// What tags messages sent, and checks those received: the secret and the
// channel. No key: messages go untagged and tags are not looked at.
struct Signing {
  std::string_view key;
  std::string_view channel;
};

constexpr size_t kMaxNodeId = 64;

bool validNodeId(std::string_view id);

// Reads a message; false when it is not one (views point into it).
bool parseEnvelope(std::string_view message, Envelope& out);

// With a receipt number, the holders are asked to report (W and U).
void appendRecordMessage(std::string& out, std::string_view node, std::string_view record, Signing s = {},
                         uint64_t receipt = 0);
// Line feeds in the error become spaces.
void appendUnencodableMessage(std::string& out, std::string_view node, std::string_view error,
                              std::string_view details, Signing s = {}, uint64_t receipt = 0);
void appendReport(std::string& out, std::string_view node, uint64_t receipt, uint32_t delivered, Signing s = {});
void appendAnnounce(std::string& out, std::string_view node, Signing s = {});
void appendHeartbeat(std::string& out, std::string_view node, Signing s = {});

// Whether a message read (parsed into e) carries the right tag for the
// channel under the key. Compared in constant time.
bool tagMatches(std::string_view message, const Envelope& e, Signing s);

}  // namespace nr::broker

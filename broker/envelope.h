#pragma once
// What relay nodes say to each other on a broker channel, version 1. Every
// message starts with "nr1 ", a kind letter, a space and the sending node's
// id (1 to 64 bytes of letters, digits, '-', '_' and '.'), then a line feed:
//   nr1 R <node>\n<record>           a record for the channel's user: its
//                                    JSON text, as WebSocket clients get it
//   nr1 E <node>\n<error>\n<details> a record that did not encode: the
//                                    error (one line) and the details
//   nr1 A <node>\n                   the node has just registered the user
//   nr1 H <node>\n                   a node's heartbeat (its own channel)
// Anything else is not a message of this version.

#include <string>
#include <string_view>

namespace nr::broker {

struct Envelope {
  enum class Kind : char { Record = 'R', Unencodable = 'E', Announce = 'A', Heartbeat = 'H' };
  Kind kind = Kind::Record;
  std::string_view node;
  std::string_view record;   // Record
  std::string_view error;    // Unencodable
  std::string_view details;  // Unencodable
};

constexpr size_t kMaxNodeId = 64;

bool validNodeId(std::string_view id);

// Reads a message; false when it is not one (views point into it).
bool parseEnvelope(std::string_view message, Envelope& out);

void appendRecordMessage(std::string& out, std::string_view node, std::string_view record);
// Line feeds in the error become spaces.
void appendUnencodableMessage(std::string& out, std::string_view node, std::string_view error,
                              std::string_view details);
void appendAnnounce(std::string& out, std::string_view node);
void appendHeartbeat(std::string& out, std::string_view node);

}  // namespace nr::broker

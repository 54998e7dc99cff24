// The subscriber connection's input as shipped: hiredis's reply reader and
// the subscription state (one Redis's, or a cluster primary's: sharded,
// with users moved out and retried), driven by a script of registry and
// link changes (before the first two zero bytes) and fed Redis's bytes
// (after them) in pieces. Also the URL, redirection, slot table and
// message parsers on the raw input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "broker/envelope.h"
#include "broker/membership.h"
#include "broker/redis_url.h"
#include "broker/resp.h"
#include "broker/slots.h"
#include "broker/topology.h"

namespace {

struct Sink : nr::broker::Membership::Actions {
  size_t n = 0;
  void announce(std::string_view) override { ++n; }
  void deliver(std::string_view u, const nr::broker::Envelope& e) override { n += u.size() + e.record.size(); }
  void drop(std::string_view, uint64_t) override { ++n; }
  void heartbeat() override { ++n; }
  void malformed(std::string_view) override { ++n; }
  void resubscribed(size_t) override { ++n; }
  void rejected(Rejection) override { ++n; }
  void passed(const nr::broker::Envelope& e) override { n += e.receipt != 0; }
  void report(const nr::broker::Envelope& e) override { n += e.delivered; }
  void unplaced(std::string_view u) override { n += u.size(); }
  void ownChannelLost() override { ++n; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  nr::broker::RedisAddress address;
  (void)nr::broker::parseRedisUrl(input, address);
  std::vector<nr::broker::RedisAddress> seeds;
  (void)nr::broker::parseRedisClusterUrl(input, address, seeds);
  uint16_t slot = 0;
  (void)nr::broker::parseRedirect(input, slot, address);
  (void)nr::broker::keySlot(input);
  nr::broker::Envelope envelope;
  if (nr::broker::parseEnvelope(input, envelope)) (void)nr::broker::tagMatches(input, envelope, {"k", "p:u:a"});

  const size_t split = input.find(std::string_view("\0\0", 2));
  const std::string_view script = input.substr(0, split);
  const std::string_view wire = split == std::string_view::npos ? std::string_view() : input.substr(split + 2);

  Sink sink;
  // Half the inputs with the nodes' secret (tags checked), half without.
  nr::broker::Membership m("p:", "self", sink, size % 2 ? "k" : "");
  m.setReports(size % 4 >= 2);
  const bool sharded = size % 8 >= 4;
  m.setSharded(sharded);
  if (sharded) m.setNodeChannel("{0}p:nodes");
  m.linkUp();
  std::string out;
  uint64_t entry = 0;
  for (unsigned char b : script) {
    const std::string user(1, static_cast<char>('a' + (b >> 2) % 8));
    switch (b & 3) {
      case 0: m.held(user, ++entry); break;
      case 1: m.released(user); break;
      case 2: m.takeCommands(out); break;
      case 3:
        if (sharded && (b & 0x80)) {
          // The table moved the slots of some users elsewhere, or not.
          m.moveOut([b](std::string_view u) { return ((u[0] ^ b) & 1) != 0; },
                    [&](std::string_view u, uint64_t) { sink.n += u.size(); });
          m.retry();
        } else if (m.up()) {
          m.linkDown();
        } else {
          m.linkUp();
        }
        break;
    }
  }
  if (!m.up()) m.linkUp();
  m.takeCommands(out);
  nr::broker::RespReader reader;
  // Pieces of 1 to 16 bytes, as reads may cut them.
  for (size_t at = 0, piece = 1; at < wire.size(); at += piece, piece = piece % 16 + 1) {
    const std::string_view chunk = wire.substr(at, piece);
    if (!reader.feed(chunk.data(), chunk.size())) break;
    while (nr::broker::Reply r = reader.next()) {
      nr::broker::Topology table;
      (void)nr::broker::parseClusterSlots(*r, address, table);
      const bool ok = sharded && r->type == REDIS_REPLY_ERROR ? m.onError(nr::broker::replyText(*r)) : m.onReply(*r);
      if (!ok) {
        // As the link does: a new connection, everything subscribed again.
        m.linkDown();
        m.linkUp();
      }
      out.clear();
      m.takeCommands(out);
      m.tick();
    }
    if (reader.failed()) break;
  }
  return static_cast<int>(sink.n & 0);
}

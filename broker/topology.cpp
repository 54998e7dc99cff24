/*
 * Turns a node's slot reply or redirection error into plain values, checking each field before it
 * is used. parseClusterSlots builds its table locally, where ranges of the same endpoint share one
 * primaries entry through find, and hands it over only when every range has passed. parseRedirect
 * likewise writes its outputs last, so a false from either leaves the caller's values as they
 * were.
 */
#include "broker/topology.h"

#include <charconv>

#include "broker/resp.h"

namespace nr::broker {

namespace {

bool number(std::string_view s, long long& n) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be one decimal number: "12a" stops early at 'a' and fails, and so does a
  // value too large for long long.
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

size_t Topology::slotsKnown() const {
  size_t n = 0;
  for (int16_t o : owner) n += o != kNobody;
  return n;
}

bool sameEndpoint(const RedisAddress& a, const RedisAddress& b) { return a.port == b.port && a.host == b.host; }

int16_t Topology::find(const RedisAddress& a) const {
  for (size_t i = 0; i < primaries.size(); ++i)
    if (sameEndpoint(primaries[i], a)) return static_cast<int16_t>(i);
  return kNobody;
}

bool parseClusterSlots(const redisReply& r, const RedisAddress& asked, Topology& out) {
  if (r.type != REDIS_REPLY_ARRAY) return false;
  Topology t;
  for (size_t i = 0; i < r.elements; ++i) {
    const redisReply& range = *r.element[i];
    // [start, end, [host, port, id, ...], replicas...]
    if (range.type != REDIS_REPLY_ARRAY || range.elements < 3) return false;
    const redisReply &from = *range.element[0], &to = *range.element[1], &primary = *range.element[2];
    // These bounds keep the loop that fills owner inside the array, whose last index is 16383.
    if (from.type != REDIS_REPLY_INTEGER || to.type != REDIS_REPLY_INTEGER || from.integer < 0 ||
        to.integer >= kSlots || from.integer > to.integer)
      return false;
    if (primary.type != REDIS_REPLY_ARRAY || primary.elements < 2 || primary.element[0]->type != REDIS_REPLY_STRING ||
        primary.element[1]->type != REDIS_REPLY_INTEGER || primary.element[1]->integer < 1 ||
        primary.element[1]->integer > 65535)
      return false;
    RedisAddress a = asked;
    const std::string_view host = replyText(*primary.element[0]);
    // An empty host (or "?") is the node that answered.
    if (!host.empty() && host != "?") a.host = std::string(host);
    a.port = static_cast<unsigned short>(primary.element[1]->integer);
    // A primary may own several ranges. Reusing its index keeps one entry per endpoint, so ranges
    // 0-99 and 200-299 of one node store the same index.
    int16_t at = t.find(a);
    if (at == Topology::kNobody) {
      at = static_cast<int16_t>(t.primaries.size());
      t.primaries.push_back(std::move(a));
    }
    for (long long s = from.integer; s <= to.integer; ++s) t.owner[static_cast<size_t>(s)] = at;
  }
  out = std::move(t);
  return true;
}

bool parseRedirect(std::string_view e, uint16_t& slot, RedisAddress& to) {
  std::string_view rest;
  if (e.substr(0, 6) == "MOVED ") rest = e.substr(6);
  else if (e.substr(0, 4) == "ASK ") rest = e.substr(4);
  else return false;
  const size_t space = rest.find(' ');
  if (space == std::string_view::npos) return false;
  long long s = 0, p = 0;
  if (!number(rest.substr(0, space), s) || s < 0 || s >= kSlots) return false;
  const std::string_view endpoint = rest.substr(space + 1);
  // The last colon splits off the port, since an IPv6 host has colons of its own: "[::1]:6381"
  // gives port 6381 and, once the brackets are cut, host "::1".
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos || !number(endpoint.substr(colon + 1), p) || p < 1 || p > 65535) return false;
  std::string_view host = endpoint.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  slot = static_cast<uint16_t>(s);
  to.host = std::string(host);
  to.port = static_cast<unsigned short>(p);
  return true;
}

}  // namespace nr::broker

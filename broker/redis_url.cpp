/*
 * Parses broker addresses by cutting views off the text: scheme, credentials, database, then host
 * and port. The cluster form is split at its commas, and each seed is put back together as a URL
 * for the single parser, so both follow the same rules. Results are assigned only after every
 * check has passed, so a failed parse leaves the caller's values as they were.
 */
#include "broker/redis_url.h"

#include <charconv>

#include "base/strings.h"

namespace nr::broker {

namespace {

template <typename N>
bool wholeNumber(std::string_view s, N& n) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The number must fill the whole text: "80x" stops at the x and is refused, as are a sign before
  // an unsigned number and a value too large for N.
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string RedisAddress::shown() const {
  // Only an IPv6 address holds a colon here; ::1 with port 6379 is shown as [::1]:6379.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Error parseRedisUrl(std::string_view url, RedisAddress& out, std::string_view setting) {
  // The URL itself is never repeated: it may hold the password.
  auto bad = [setting](std::string_view why) { return Error(std::string(setting) + ": " + std::string(why)); };
  constexpr std::string_view scheme = "redis://";
  if (url.substr(0, scheme.size()) != scheme) {
    if (url.substr(0, 9) == "rediss://") return bad("TLS (rediss://) is not supported");
    return bad("expected redis://[[user]:password@]host[:port][/db]");
  }
  std::string_view rest = url.substr(scheme.size());
  RedisAddress a;
  // The credentials end at the last '@' (a password may hold one).
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view cred = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // The first colon divides, so a password may hold more: "ann:a:b@c@host" gives the user ann
    // and the password a:b@c. A colon in the user name must be percent-encoded.
    const size_t colon = cred.find(':');
    if (colon == std::string_view::npos) {
      // redis://secret@host: the password alone, as most clients read it.
      if (!percentDecode(cred, a.password)) return bad("bad percent-encoding in the password");
    } else {
      if (!percentDecode(cred.substr(0, colon), a.user)) return bad("bad percent-encoding in the user name");
      if (!percentDecode(cred.substr(colon + 1), a.password)) return bad("bad percent-encoding in the password");
    }
    // "ann:@host" is refused, while ":@host" passes and means no AUTH.
    if (a.password.empty() && !a.user.empty()) return bad("a user name needs a password");
  }
  std::string_view hostPort = rest;
  if (const size_t slash = rest.find('/'); slash != std::string_view::npos) {
    hostPort = rest.substr(0, slash);
    const std::string_view db = rest.substr(slash + 1);
    // A bare '/' at the end leaves database 0.
    if (!db.empty() && !wholeNumber(db, a.db)) return bad("the database must be a whole number");
  }
  std::string_view port;
  if (!hostPort.empty() && hostPort.front() == '[') {
    // For "[::1]:7000" close is 4, the host is the three characters after the bracket, and ":7000"
    // remains for the port.
    const size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return bad("unclosed '[' in the host");
    a.host = std::string(hostPort.substr(1, close - 1));
    const std::string_view after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("expected ':' after the host");
      port = after.substr(1);
      if (port.empty()) return bad("empty port");
    }
  } else {
    // An IPv6 address without brackets does not get through: "fe80::1" splits into the host fe80
    // and the port ":1", which is no number.
    const size_t colon = hostPort.find(':');
    a.host = std::string(hostPort.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = hostPort.substr(colon + 1);
      if (port.empty()) return bad("empty port");
    }
  }
  if (a.host.empty()) return bad("no host");
  // The cast keeps bytes from 0x80 up from counting as negative and being refused as control
  // characters.
  for (char c : a.host)
    if (static_cast<unsigned char>(c) <= ' ' || c == '?' || c == '#' || c == '@' || c == '/')
      return bad("bad character in the host");
  if (!port.empty()) {
    unsigned p = 0;
    // Read into an unsigned first, so that 70000 is seen as too large instead of being cut to fit
    // a short. With no port given, the default 6379 stays.
    if (!wholeNumber(port, p) || p == 0 || p > 65535) return bad("the port must be a number from 1 to 65535");
    a.port = static_cast<unsigned short>(p);
  }
  out = std::move(a);
  return {};
}

Error parseRedisClusterUrl(std::string_view url, RedisAddress& credentials, std::vector<RedisAddress>& seeds) {
  constexpr std::string_view setting = "REDIS_CLUSTER";
  constexpr std::string_view scheme = "redis://";
  // The credentials end at the last '@'; after them, seeds apart by commas.
  std::string_view rest = url.substr(0, scheme.size()) == scheme ? url.substr(scheme.size()) : std::string_view();
  const size_t at = rest.rfind('@');
  // Keeps the '@', so that it can be put straight before the first host.
  const std::string_view cred = at == std::string_view::npos ? std::string_view() : rest.substr(0, at + 1);
  std::string_view hosts = at == std::string_view::npos ? rest : rest.substr(at + 1);
  std::vector<RedisAddress> found;
  RedisAddress first;
  do {
    const size_t comma = hosts.find(',');
    const std::string_view one = hosts.substr(0, comma);
    hosts = comma == std::string_view::npos ? std::string_view() : hosts.substr(comma + 1);
    // Catches "a:1,b:2,", where the loop would otherwise end without noticing the last comma. An
    // empty seed in front or between fails as "no host".
    if (comma != std::string_view::npos && hosts.empty())
      return Error(std::string(setting) + ": an empty seed after ','");
    // Each seed read as a URL of its own (the first with the credentials).
    RedisAddress a;
    std::string single = std::string(url.substr(0, url.size() - rest.size()));
    if (found.empty()) single.append(cred);
    single.append(one);
    if (Error e = parseRedisUrl(single, a, setting)) return e;
    if (a.db != 0) return Error(std::string(setting) + ": a cluster has only database 0");
    if (found.empty()) first = a;
    found.push_back(std::move(a));
  } while (!hosts.empty());
  credentials = std::move(first);
  // Only the first seed was parsed with the credentials; clearing them leaves the password in
  // `credentials` alone.
  for (RedisAddress& a : found) a.user.clear(), a.password.clear();
  seeds = std::move(found);
  return {};
}

}  // namespace nr::broker

/*
 * Reads a configured list of origins and tests request origins against it. parseTrustedOrigins
 * splits the list and passes each entry through checkOrigin, so an accepted entry has a scheme, a
 * host and at most one wildcard label. isOriginTrusted tries plain equality first and then
 * matchesPattern, which compares host labels from the right. No state is kept between calls; the
 * caller owns the list.
 */
#include "http1/cors.h"

namespace nr {

namespace {

constexpr size_t kMaxHostLength = 253;

Error checkOrigin(std::string_view entry) {
  auto bad = [&](const std::string& why) {
    return Error("TRUSTED_ORIGINS: malformed origin \"" + std::string(entry) + "\": " + why);
  };
  const size_t sep = entry.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad("expected scheme://host[:port]");
  for (size_t i = 0; i < sep; ++i) {
    const char c = entry[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return bad("invalid scheme");
  }
  std::string_view host = entry.substr(sep + 3);
  if (host.empty()) return bad("empty host");
  // The limit is applied to the text after "://", so a port counts towards it.
  if (host.size() > kMaxHostLength) return bad("host longer than 253 bytes");
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\')
      return bad("only scheme, host and port are allowed");
  }
  // Port: digits after the last ':' that is not inside an IPv6 literal.
  const size_t close = host.rfind(']');
  const size_t colon = host.rfind(':');
  // In "[::1]" the last ':' is before the ']' and starts no port; in "[::1]:8080" it is behind it
  // and the port is 8080.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    std::string_view port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5) return bad("invalid port");
    for (char c : port)
      if (c < '0' || c > '9') return bad("invalid port");
    host = host.substr(0, colon);
    if (host.empty()) return bad("empty host");
  }
  // A wildcard is one whole label, once.
  int stars = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Catches a leading, trailing or doubled dot, as in "example.com.".
    if (label.empty()) return bad("empty host label");
    if (label.find('*') != std::string_view::npos) {
      if (label != "*") return bad("a wildcard must be a whole host label");
      ++stars;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (stars > 1) return bad("more than one wildcard label");
  return {};
}

bool matchesPattern(std::string_view entry, std::string_view origin) {
  const size_t oc = origin.find(':');
  const size_t ec = entry.find(':');
  // Equal schemes need equal lengths; an origin such as "null" has no ':' and fails here.
  if (oc == std::string_view::npos || ec == std::string_view::npos || oc != ec) return false;
  if (origin.substr(0, oc) != entry.substr(0, ec)) return false;
  const size_t os = origin.find("://");
  const size_t es = entry.find("://");
  if (os == std::string_view::npos || es == std::string_view::npos) return false;
  std::string_view o = origin.substr(os + 3);
  std::string_view e = entry.substr(es + 3);
  if (o.size() > kMaxHostLength) return false;
  // Compare labels from the last one backwards.
  for (;;) {
    const size_t od = o.rfind('.');
    const size_t ed = e.rfind('.');
    std::string_view ol = od == std::string_view::npos ? o : o.substr(od + 1);
    std::string_view el = ed == std::string_view::npos ? e : e.substr(ed + 1);
    if (el == "*") return true;
    if (el != ol) return false;
    if (od == std::string_view::npos || ed == std::string_view::npos) return false;
    o = o.substr(0, od);
    e = e.substr(0, ed);
  }
}

}  // namespace

Error parseTrustedOrigins(std::string_view list, std::vector<std::string>& out) {
  out.clear();
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (entry.empty()) continue;
    // On failure out keeps the entries accepted before the bad one, so it is complete only when no
    // error is returned.
    if (Error e = checkOrigin(entry)) return e;
    out.emplace_back(entry);
  }
  return {};
}

bool isOriginTrusted(const std::vector<std::string>& trustedOrigins, std::string_view origin) {
  if (origin.empty()) return false;
  for (const auto& entry : trustedOrigins) {
    if (entry == origin || matchesPattern(entry, origin)) return true;
  }
  return false;
}

}  // namespace nr

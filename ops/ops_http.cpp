/*
 * Works out what a request asks for and what it gets back, from plain values and with no state of
 * its own. A session passes the target to routeFor, may ask readyzAnswer for a status and body,
 * and hands the finished Answer to answerBytes, which leaves the wire format to the shared HTTP
 * writer.
 */
#include "ops/ops_http.h"

#include "http1/answer.h"

namespace nr::ops {

namespace {

// Whether the query (after '?') has the key, with or without a value.
bool queryHas(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    const size_t eq = item.find('=');
    // Without '=' eq is npos and the whole item is the key. The match is exact and the value is
    // ignored, so "verbose=0" counts as present and "Verbose" does not.
    if (item.substr(0, eq) == key) return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

}  // namespace

Target routeFor(std::string_view target) {
  // Whichever of '?' and '#' comes first ends the path; in "/readyz#a?verbose" the '?' belongs to
  // the fragment, so there is no query.
  const size_t q = target.find_first_of("?#");
  const std::string_view path = target.substr(0, q);
  std::string_view query;
  if (q != std::string_view::npos && target[q] == '?') {
    query = target.substr(q + 1);
    query = query.substr(0, query.find('#'));
  }
  Target t;
  // Paths match exactly: "/metrics/" stays NotFound, the default.
  if (path == "/metrics") t.route = Route::Metrics;
  else if (path == "/livez") t.route = Route::Livez;
  else if (path == "/readyz") t.route = Route::Readyz;
  t.verbose = queryHas(query, "verbose");
  return t;
}

std::pair<int, std::string> readyzAnswer(const Readiness& r, bool verbose) {
  const int status = r.ready() ? 200 : 503;
  if (!verbose) return {status, r.ready() ? "ok" : "not ready"};
  std::string body;
  auto line = [&](bool ok, std::string_view name) {
    body += ok ? "[+]" : "[-]";
    body += name;
    body += ok ? " ok\n" : " failed\n";
  };
  line(r.grpcListener, "grpc-listener");
  line(r.httpListener, "http-listener");
  // Inverted so that "[+]" means good on this line too.
  line(!r.draining, "not-draining");
  body += r.ready() ? "readyz check passed\n" : "readyz check failed\n";
  return {status, body};
}

std::string answerBytes(const Answer& a, bool head, bool close) {
  http::Answer out;
  out.status = a.status;
  out.contentType = a.contentType;
  out.body = a.body;
  out.set("Cache-Control", "no-store");
  if (!a.allow.empty()) out.set("Allow", a.allow);
  std::string bytes;
  // Only a size hint to avoid regrowth; longer output still fits.
  bytes.reserve(160 + (head ? 0 : a.body.size()));
  http::writeAnswer(out, {.head = head, .close = close, .keepAlive = false, .date = {}}, bytes);
  return bytes;
}

}  // namespace nr::ops

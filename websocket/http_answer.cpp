/*
 * Decides what an HTTP request gets, without touching a socket: handleRequest takes views of the
 * request and returns a Decision holding either the answer or an accepted WebSocket upgrade. The
 * first step that settles the request ends it, in the order method, CORS preflight, route, route's
 * methods, upgrade headers, token. rawPath and matchUserRoute find the user id, and checkToken
 * then verifies that the token from findToken was made out for that id. The views point into the
 * caller's request, which must stay in place during the call.
 */
#include "websocket/http_answer.h"

#include "auth/jwt.h"

#include "base/strings.h"
#include "core/texts.h"
#include "http1/cors.h"
#include "websocket/ws_codec.h"

namespace nr::http {

namespace {

// Compared exactly, so "get" is unknown and ends in a 400. A known method that the route does not
// serve, such as TRACE, goes on to the 404 or 405.
constexpr std::string_view kMethods[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                         "CONNECT", "OPTIONS", "TRACE", "PATCH"};
constexpr std::string_view kAllowedMethods = "GET,POST,HEAD,PUT,DELETE,PATCH";

}  // namespace

// "gzip, chunked" gives true and "chunked, gzip" false. Empty elements are passed over, so
// "chunked, ," is still true; an empty list is false.
bool lastCodingIsChunked(std::string_view values) {
  std::string_view last;
  while (!values.empty()) {
    const size_t comma = values.find(',');
    std::string_view t = values.substr(0, comma);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (!t.empty()) last = t;
    if (comma == std::string_view::npos) break;
    values.remove_prefix(comma + 1);
  }
  // The length check demands that the element is the bare word, with nothing such as a parameter
  // behind it.
  return websocket::headerHasToken(last, "chunked") && last.size() == 7;
}

std::string_view rawPath(std::string_view target) {
  if (!target.empty() && target.front() != '/') {
    const size_t scheme = target.find("://");
    if (scheme != std::string_view::npos && target.find('/') > scheme) {
      // The authority ends at the first '/', '?' or '#'; without a '/' there
      // the path is empty and reads as "/".
      const size_t end = target.find_first_of("/?#", scheme + 3);
      target = end == std::string_view::npos || target[end] != '/' ? std::string_view("/") : target.substr(end);
    }
  }
  const size_t end = target.find_first_of("?#");
  return target.substr(0, end);
}

// "/WS/Ann//" is cut to 7 bytes and gives "Ann", its case kept and nothing percent-decoded. On
// false, userId is left untouched.
bool matchUserRoute(std::string_view raw, std::string_view& userId) {
  // The matching path is the raw path lowered with trailing slashes removed;
  // lowering keeps every position, so the id's range is the same in both.
  size_t len = raw.size();
  if (len > 1)
    while (len > 0 && raw[len - 1] == '/') --len;
  // Four bytes of prefix and at least one of id: "/ws/" has been cut to three bytes by now and
  // does not match.
  if (len < 5) return false;
  static constexpr char kPrefix[] = "/ws/";
  for (size_t i = 0; i < 4; ++i) {
    char c = raw[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kPrefix[i]) return false;
  }
  std::string_view id = raw.substr(4, len - 4);
  if (id.find('/') != std::string_view::npos) return false;
  userId = id;
  return true;
}

// These texts also go to the client, as the error text of the 401 or 403.
std::string_view refusalText(Refusal r) {
  switch (r) {
    case Refusal::None: return "";
    case Refusal::MissingToken: return "missing token";
    case Refusal::InvalidToken: return "invalid token";
    case Refusal::TokenExpired: return "token expired";
    case Refusal::TokenNotYetValid: return "token not yet valid";
    case Refusal::OtherUser: return "token for another user";
  }
  return "";
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The first place that holds a token decides, even when that token is empty or bad; the later ones
// are then not looked at.
TokenSource findToken(const RequestView& req, std::string& token) {
  // The subprotocol form: "bearer, <token>" anywhere in the list.
  std::string_view list = req.wsProtocol;
  bool next = false;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view entry = trim(list.substr(0, comma));
    if (next) {
      token = entry;
      return TokenSource::Subprotocol;
    }
    // The word is matched in lower case only. In "chat, bearer, abc" the entry after it is taken,
    // giving "abc"; a "bearer" that ends the list leaves the search to the header.
    next = entry == "bearer";
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  // "Authorization: Bearer <token>", the scheme in any case.
  const std::string_view auth = trim(req.authorization);
  // The value is trimmed, so with more than 7 bytes something other than blanks follows the
  // scheme, and a token from the header is never empty.
  if (auth.size() > 7 && (auth[6] == ' ' || auth[6] == '\t')) {
    std::string scheme(auth.substr(0, 6));
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (scheme == "bearer") {
      token = trim(auth.substr(7));
      return TokenSource::Header;
    }
  }
  // "?token=<token>".
  const size_t q = req.target.find('?');
  if (q != std::string_view::npos) {
    std::string_view query = req.target.substr(q + 1);
    // A fragment is not part of the query, so "?token=a#b" gives "a".
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
      const size_t amp = query.find('&');
      const std::string_view item = query.substr(0, amp);
      const size_t eq = item.find('=');
      // The name is compared undecoded and in exact case, and a "token" without '=' is passed
      // over.
      if (eq != std::string_view::npos && item.substr(0, eq) == "token") {
        if (!percentDecode(item.substr(eq + 1), token, true)) token.assign(1, '%');  // can never be valid
        return TokenSource::Query;
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  return TokenSource::None;
}

namespace {

// The auth step of an upgrade: None when the token is good (d.expiresAt
// set), else the refusal answered.
Refusal checkToken(const RequestView& req, const WsAuth& auth, std::string_view userId, TokenSource& source,
                   double& expiresAt) {
  std::string token;
  source = findToken(req, token);
  // An empty token, as from "?token=", counts as missing and is not verified.
  if (source == TokenSource::None || token.empty()) return Refusal::MissingToken;
  const jwt::Result r = jwt::verifyHs256(token, auth.key, userId, auth.now, auth.leewaySeconds);
  switch (r.fault) {
    case jwt::Fault::None:
      expiresAt = r.expiresAt;
      return Refusal::None;
    case jwt::Fault::Expired: return Refusal::TokenExpired;
    case jwt::Fault::NotYetValid: return Refusal::TokenNotYetValid;
    case jwt::Fault::OtherUser: return Refusal::OtherUser;
    default: return Refusal::InvalidToken;
  }
}

}  // namespace

Decision handleRequest(const RequestView& req, const std::vector<std::string>& trustedOrigins, const WsAuth* auth) {
  Decision d;
  Answer& a = d.answer;
  bool known = false;
  for (auto m : kMethods) known = known || m == req.method;
  if (!known) {
    a.error(400, text::kInvalidMethod);
    return d;
  }

  // CORS step.
  const std::string_view allowed =
      isOriginTrusted(trustedOrigins, req.origin) ? req.origin : std::string_view{};
  // Answered before the route and the token are looked at, since browsers send preflights without
  // credentials; every path gets the 204.
  if (req.method == "OPTIONS") {
    a.add("Vary", "Origin");
    a.add("Vary", "Access-Control-Request-Method");
    a.add("Vary", "Access-Control-Request-Headers");
    a.set("Access-Control-Allow-Origin", allowed);
    a.set("Access-Control-Allow-Methods", kAllowedMethods);
    a.set("Access-Control-Allow-Credentials", "true");
    if (!req.accessControlRequestHeaders.empty())
      a.set("Access-Control-Allow-Headers", req.accessControlRequestHeaders);
    a.status = 204;
    return d;
  }
  // The answer depends on the request's origin, so a cache must not hand it to another one.
  a.add("Vary", "Origin");
  a.set("Access-Control-Allow-Origin", allowed);
  a.set("Access-Control-Allow-Credentials", "true");

  // Route.
  const std::string_view path = rawPath(req.target);
  std::string_view userId;
  // The route comes before its methods: a POST to an unknown path is a 404, one to "/ws/ann" a
  // 405.
  if (!matchUserRoute(path, userId)) {
    a.error(404, text::cannot(req.method, path));
    return d;
  }
  if (req.method != "GET" && req.method != "HEAD") {
    a.set("Allow", "GET, HEAD");
    a.error(405, text::kMethodNotAllowed);
    return d;
  }

  // Upgrade step.
  const bool accepted = req.method == "GET" && websocket::headerHasToken(req.connection, "Upgrade") &&
                        websocket::headerHasToken(req.upgrade, "websocket") &&
                        websocket::headerHasToken(req.wsVersion, "13") && !req.wsKey.empty();
  // HEAD passed the method check but cannot upgrade, so it ends here.
  if (!accepted) {
    a.clear();
    a.set("Sec-Websocket-Version", "13");
    a.error(426, text::kUpgradeRequired);
    return d;
  }
  // Stays None when auth is null, and the 101 then names no subprotocol, even if the client listed
  // "bearer".
  TokenSource source = TokenSource::None;
  if (auth) {
    d.refusal = checkToken(req, *auth, userId, source, d.expiresAt);
    if (d.refusal != Refusal::None) {
      // Unlike the 404, 405 and 426, a refused token ends the connection whatever the client asked
      // for.
      d.close = true;
      // The token itself passed as genuine but names another user, so this is a 403 without a
      // challenge.
      if (d.refusal == Refusal::OtherUser) {
        a.error(403, refusalText(d.refusal));
      } else {
        // The Bearer scheme gives an error code only when a token was presented; without one the
        // challenge stays bare.
        a.set("WWW-Authenticate", d.refusal == Refusal::MissingToken ? "Bearer" : "Bearer error=\"invalid_token\"");
        a.error(401, refusalText(d.refusal));
      }
      return d;
    }
  }
  a.status = 101;
  a.set("Upgrade", "websocket");
  a.set("Connection", "Upgrade");
  // Derived from the client's key, which shows the client that its WebSocket handshake was
  // understood.
  a.set("Sec-WebSocket-Accept", websocket::acceptKey(req.wsKey));
  // Browsers require the chosen subprotocol named back.
  if (source == TokenSource::Subprotocol) a.set("Sec-WebSocket-Protocol", "bearer");
  d.upgrade = true;
  // Copied because the view points into the request target, while the connection made from this
  // decision outlives the request.
  d.userId = std::string(userId);
  return d;
}

}  // namespace nr::http

#pragma once
// HTTP answers on port 8088 and the decisions that lead to them, as pure
// functions: a request's method, target and a few headers go in, an answer
// (or an accepted WebSocket upgrade) comes out, and answers are written out
// byte for byte.

#include <string>
#include <string_view>
#include <vector>

#include "http1/answer.h"

namespace nr::http {

// What the request handling needs to know of a request.
struct RequestView {
  std::string_view method;
  std::string_view target;
  std::string_view origin;
  std::string_view accessControlRequestHeaders;
  std::string_view connection;
  std::string_view upgrade;
  std::string_view wsVersion;
  std::string_view wsKey;
  std::string_view authorization;
  std::string_view wsProtocol;  // every Sec-WebSocket-Protocol field, joined with ", "
};

// Signed-token handshakes: with a key, an upgrade needs a valid token.
struct WsAuth {
  std::string_view key;
  double leewaySeconds = 30;
  double now = 0;  // seconds since the epoch
};

// Why a handshake was refused, as logged (never the token).
enum class Refusal { None, MissingToken, InvalidToken, TokenExpired, TokenNotYetValid, OtherUser };
std::string_view refusalText(Refusal r);

struct Decision {
  Answer answer;
  bool upgrade = false;  // answer is the 101; the connection becomes a WebSocket
  bool close = false;    // the connection ends after the answer
  std::string userId;    // with upgrade: the route parameter, copied
  Refusal refusal = Refusal::None;
  double expiresAt = 0;  // with a token: when it runs out (leeway included)
};

// Where a handshake's token is: the subprotocol list ("bearer", then the
// token as the next entry), an "Authorization: Bearer" header, or the query
// parameter "token" (percent-decoded), looked for in that order.
enum class TokenSource { None, Subprotocol, Header, Query };
TokenSource findToken(const RequestView& req, std::string& token);

// Runs a complete request through the method check, the CORS step and the
// route, and decides the answer; with auth, an upgrade also needs its token.
Decision handleRequest(const RequestView& req, const std::vector<std::string>& trustedOrigins,
                       const WsAuth* auth = nullptr);

// Whether Transfer-Encoding values (every field's value, joined with ",")
// end in the chunked coding, as a request with such a header must: its body
// could not be delimited otherwise.
bool lastCodingIsChunked(std::string_view values);

// The raw path of a request target: up to its first '?' or '#', and for an
// absolute-form target only the part behind the host.
std::string_view rawPath(std::string_view target);

// With the route /ws/:userId matching, the user id's range within rawPath.
bool matchUserRoute(std::string_view rawPath, std::string_view& userId);

}  // namespace nr::http

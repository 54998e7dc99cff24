// Any bytes as the start of an HTTP connection: the request parser and the
// request handling up to the route decision and the answer's bytes.
#include <boost/beast/core/flat_static_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "websocket/http_answer.h"
#include "websocket/request_view.h"

namespace bhttp = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::string> trusted = {"https://app.example", "https://*.trusted.example"};
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(8192);
  parser.body_limit(1 << 20);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (!parser.is_header_done()) return 0;
  const auto& req = parser.get();
  const nr::http::RequestView view = nr::http::requestView(req);
  // Without and with signed-token handshakes (the token's parts read as
  // they come; none passes the signature check by chance).
  nr::http::Decision d = nr::http::handleRequest(view, trusted);
  if (d.upgrade && d.userId.empty()) std::abort();  // the route never matches an empty id
  const nr::http::WsAuth auth{.key = "k", .leewaySeconds = 30, .now = 1700000000};
  const nr::http::Decision withAuth = nr::http::handleRequest(view, trusted, &auth);
  if (withAuth.upgrade) std::abort();
  std::string out;
  nr::http::writeAnswer(d.answer, {.head = view.method == "HEAD", .close = false, .keepAlive = false,
                                   .date = "Mon, 14 Dec 2026 07:01:15 GMT"}, out);
  if (out.rfind("HTTP/1.1 ", 0) != 0) std::abort();
  return 0;
}

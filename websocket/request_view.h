#pragma once
// What the request handling sees of a request parsed by Boost.Beast.

#include <boost/beast/http/message.hpp>
#include <iterator>
#include <string>
#include <string_view>

#include "websocket/http_answer.h"

namespace nr::http {

// The view refers into the request, which must outlive it.
template <class Fields>
RequestView requestView(const boost::beast::http::header<true, Fields>& req) {
  namespace bhttp = boost::beast::http;
  auto header = [&](bhttp::field f) {
    auto it = req.find(f);
    return it == req.end() ? std::string_view{} : std::string_view(it->value().data(), it->value().size());
  };
  // Sec-WebSocket-Protocol may come in several fields: joined, they live in
  // a buffer of this thread's until the next request is viewed.
  std::string_view protocols;
  auto [first, last] = req.equal_range(bhttp::field::sec_websocket_protocol);
  if (first != last) {
    if (std::next(first) == last) {
      protocols = std::string_view(first->value().data(), first->value().size());
    } else {
      thread_local std::string joined;
      joined.clear();
      for (auto it = first; it != last; ++it) {
        if (!joined.empty()) joined += ", ";
        joined.append(it->value().data(), it->value().size());
      }
      protocols = joined;
    }
  }
  return RequestView{
      .method = std::string_view(req.method_string().data(), req.method_string().size()),
      .target = std::string_view(req.target().data(), req.target().size()),
      .origin = header(bhttp::field::origin),
      .accessControlRequestHeaders = header(bhttp::field::access_control_request_headers),
      .connection = header(bhttp::field::connection),
      .upgrade = header(bhttp::field::upgrade),
      .wsVersion = header(bhttp::field::sec_websocket_version),
      .wsKey = header(bhttp::field::sec_websocket_key),
      .authorization = header(bhttp::field::authorization),
      .wsProtocol = protocols,
  };
}

}  // namespace nr::http

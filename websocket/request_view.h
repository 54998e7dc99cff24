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
  // One pass over the fields: the first of each name counts, as a look-up
  // by name would find it.
  std::string_view origin, acrh, connection, upgrade, version, key, authorization, protocols;
  unsigned seen = 0;
  bool severalProtocols = false;
  auto first = [&seen](unsigned bit, std::string_view& slot, const auto& f) {
    if (seen & bit) return false;
    seen |= bit;
    slot = std::string_view(f.value().data(), f.value().size());
    return true;
  };
  for (const auto& f : req) {
    switch (f.name()) {
      case bhttp::field::origin: first(1, origin, f); break;
      case bhttp::field::access_control_request_headers: first(2, acrh, f); break;
      case bhttp::field::connection: first(4, connection, f); break;
      case bhttp::field::upgrade: first(8, upgrade, f); break;
      case bhttp::field::sec_websocket_version: first(16, version, f); break;
      case bhttp::field::sec_websocket_key: first(32, key, f); break;
      case bhttp::field::authorization: first(64, authorization, f); break;
      case bhttp::field::sec_websocket_protocol:
        if (!first(128, protocols, f)) severalProtocols = true;
        break;
      default: break;
    }
  }
  // Sec-WebSocket-Protocol may come in several fields: joined, they live in
  // a buffer of this thread's until the next request is viewed.
  if (severalProtocols) {
    thread_local std::string joined;
    joined.clear();
    for (const auto& f : req) {
      if (f.name() != bhttp::field::sec_websocket_protocol) continue;
      if (!joined.empty()) joined += ", ";
      joined.append(f.value().data(), f.value().size());
    }
    protocols = joined;
  }
  return RequestView{
      .method = std::string_view(req.method_string().data(), req.method_string().size()),
      .target = std::string_view(req.target().data(), req.target().size()),
      .origin = origin,
      .accessControlRequestHeaders = acrh,
      .connection = connection,
      .upgrade = upgrade,
      .wsVersion = version,
      .wsKey = key,
      .authorization = authorization,
      .wsProtocol = protocols,
  };
}

}  // namespace nr::http

#pragma once
// RESP as Redis sends it, and the commands a connection would send, read
// back as argument lists: for the broker's socket-free tests.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "broker/resp.h"

namespace nr::broker {

inline std::string bulk(std::string_view s) {
  return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n";
}
// A (un)subscribe confirmation, or Redis's own unsubscribe: kind, channel,
// the connection's count of channels.
inline std::string confirm(std::string_view kind, std::string_view channel, long long count) {
  return "*3\r\n" + bulk(kind) + bulk(channel) + ":" + std::to_string(count) + "\r\n";
}

// The commands in RESP bytes, as argument lists.
inline std::vector<std::vector<std::string>> commands(const std::string& bytes) {
  RespReader r;
  EXPECT_TRUE(r.feed(bytes.data(), bytes.size()));
  std::vector<std::vector<std::string>> out;
  while (Reply reply = r.next()) {
    std::vector<std::string> args;
    for (size_t i = 0; i < reply->elements; ++i) args.emplace_back(replyText(*reply->element[i]));
    out.push_back(std::move(args));
  }
  EXPECT_FALSE(r.failed());
  return out;
}

}  // namespace nr::broker

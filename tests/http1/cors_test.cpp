#include "http1/cors.h"

#include <gtest/gtest.h>

namespace nr {
namespace {

TEST(TrustedOrigins, ParsesListWithBlanksAndEmptyEntries) {
  std::vector<std::string> out;
  EXPECT_FALSE(parseTrustedOrigins(" https://a.example , http://localhost:3000,,\thttps://*.example.org ", out));
  EXPECT_EQ(out, (std::vector<std::string>{"https://a.example", "http://localhost:3000", "https://*.example.org"}));
  EXPECT_FALSE(parseTrustedOrigins("", out));
  EXPECT_TRUE(out.empty());
}

TEST(TrustedOrigins, RejectsMalformedEntries) {
  const char* bad[] = {
      "*",                          // no scheme: would read as "trust everyone"
      "example.com",                // no scheme
      "https://",                   // no host
      "https://a.example/",         // a path
      "https://a.example/app",      // a path
      "https://user@a.example",     // credentials
      "https://a.example:",         // empty port
      "https://a.example:80a",      // bad port
      "https://a*.example",         // wildcard inside a label
      "https://*.*.example",        // two wildcards
      "https://a..example",         // empty label
      "1http://a.example",          // bad scheme
      "https://a example",          // blank inside
  };
  for (const char* entry : bad) {
    std::vector<std::string> out;
    Error e = parseTrustedOrigins(std::string("https://ok.example,") + entry, out);
    ASSERT_TRUE(e) << entry;
    EXPECT_NE(e.text().find(entry), std::string::npos) << e.text();
  }
}

TEST(TrustedOrigins, TrustTest) {
  const std::vector<std::string> list = {"https://app.example.com", "https://*.example.org",
                                         "http://*.dev.local:8080", "https://*.a.b"};
  struct Case {
    const char* origin;
    bool trusted;
  };
  const Case cases[] = {
      {"https://app.example.com", true},
      {"https://APP.example.com", false},   // letter case counts
      {"https://app.example.com/", false},  // trailing slash
      {"http://app.example.com", false},
      {"", false},
      {"https://x.example.org", true},
      {"https://x.y.z.example.org", true},  // any depth
      {"https://example.org", false},       // the labels alone
      {"http://x.example.org", false},      // other scheme
      {"https://x.example.org:8443", false},  // a port stays on the last label
      {"http://x.dev.local:8080", true},
      {"http://x.dev.local", false},
      {"http://x.dev.local:8081", false},
      {"https://q.a.b", true},
      {"https://a.b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isOriginTrusted(list, c.origin), c.trusted) << c.origin;
}

TEST(TrustedOrigins, PatternHostLengthBound) {
  const std::vector<std::string> list = {"https://*.example.com"};
  const std::string suffix = ".example.com";
  auto origin = [&](size_t hostLen) {
    return "https://" + std::string(hostLen - suffix.size(), 'a') + suffix;
  };
  EXPECT_TRUE(isOriginTrusted(list, origin(253)));
  EXPECT_FALSE(isOriginTrusted(list, origin(254)));
  // An exact entry is not bound by it.
  std::vector<std::string> exact;
  ASSERT_FALSE(parseTrustedOrigins(origin(253), exact));
  EXPECT_TRUE(isOriginTrusted(exact, origin(253)));
}

TEST(TrustedOrigins, NoListTrustsNothing) {
  EXPECT_FALSE(isOriginTrusted({}, "https://a.example"));
}

}  // namespace
}  // namespace nr

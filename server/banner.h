#pragma once
// The start-up banner of the HTTP server.

#include <string>
#include <string_view>

namespace nr {

struct BannerInfo {
  std::string_view nameAndVersion;  // line 2
  std::string_view port;
  int handlers = 3;
  int processes = 1;
  long pid = 0;
  bool colours = false;
  bool tls = false;  // the address is shown as https://
};

std::string makeBanner(const BannerInfo& info);

// Whether the banner may use colours: standard output is a terminal, TERM is
// not "dumb" and NO_COLOR is not "1".
bool bannerColoursWanted();

}  // namespace nr

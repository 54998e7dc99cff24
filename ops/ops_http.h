#pragma once
// The operations port's requests and answers, without sockets: which check a
// request target asks for, the readiness report, and the answer bytes.

#include <string>
#include <string_view>

namespace nr::ops {

enum class Route { Metrics, Livez, Readyz, NotFound };

struct Target {
  Route route = Route::NotFound;
  bool verbose = false;  // ?verbose: a line per check
};

// The route for a request target (origin form; a query may follow the path).
Target routeFor(std::string_view target);

struct Readiness {
  bool grpcListener = false;
  bool httpListener = false;
  bool draining = false;
  bool ready() const { return grpcListener && httpListener && !draining; }
};

// 200 or 503, and the body: "ok" / "not ready", or with verbose a line per
// check and a verdict line.
std::pair<int, std::string> readyzAnswer(const Readiness& r, bool verbose);

struct Answer {
  int status = 200;
  std::string_view contentType = "text/plain; charset=utf-8";
  std::string body;
  std::string_view allow;  // for 405
};

// The answer as bytes; head: without the body; close: announce the end of
// the connection.
std::string answerBytes(const Answer& a, bool head, bool close);

}  // namespace nr::ops

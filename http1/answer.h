#pragma once
// HTTP/1.1 answers as both ports write them: the answer, its reason phrase,
// the date header's text, and the exact bytes.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nr::http {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order first set
  std::string contentType;
  std::string body;

  // Sets a header, keeping its place if it was already set.
  void set(std::string_view name, std::string_view value);
  // Adds a value to a header that may already hold values: set when absent,
  // left alone when it already holds the value whole, else ", " and the value.
  void add(std::string_view name, std::string_view value);
  const std::string* find(std::string_view name) const;
  // The error responder: status, plain-text type and the message as body;
  // headers already set stay.
  void error(int code, std::string_view message);
  void clear() { *this = Answer{}; }

 private:
  void keep(std::string_view name, std::string_view value);
};

// "Sun, 06 Nov 1994 08:49:37 GMT" for the current second; remade at most once
// a second and shared by every answer.
std::string_view currentDate();
std::string formatDate(long long unixSeconds);

std::string_view reasonPhrase(int status);

// Appends the name as "sec-websocket-accept" -> "Sec-Websocket-Accept".
void appendCanonicalHeaderName(std::string& out, std::string_view name);

struct WriteOptions {
  bool head = false;       // answer to a HEAD request: no body
  bool close = false;      // "Connection: close"
  bool keepAlive = false;  // "Connection: keep-alive" (HTTP/1.0 that asked for it)
  std::string_view date;  // the Date header's text; empty: no Date header
};

// Appends the answer in its exact wire form.
void writeAnswer(const Answer& a, const WriteOptions& opt, std::string& out);

}  // namespace nr::http

/*
 * Decides, without any I/O, how a gRPC call is refused and how the refusal is worded. Both header
 * checks run through answerFor and differ only in the path function they give it; the first check
 * that fails supplies the answer, and an empty optional lets the call go on. The other functions
 * work on text and bytes: encodeGrpcMessage makes a message fit for a header, and decodeFailure
 * walks undecodable request bytes for the reason to report. Nothing is kept between calls.
 */
#include "servegrpc/grpc_answers.h"

#include <cstdint>
#include <functional>

#include "base/utf8.h"
#include "core/texts.h"

namespace nr::grpc {

namespace {

bool isGrpcContentType(std::string_view type) {
  constexpr std::string_view kGrpc = "application/grpc";
  if (type.substr(0, kGrpc.size()) != kGrpc) return false;
  // The size test comes first, so the index is never past the end. "application/grpc+proto"
  // passes, "application/grpc-web" does not.
  return type.size() == kGrpc.size() || type[kGrpc.size()] == '+' || type[kGrpc.size()] == ';';
}

}  // namespace

std::string quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Unsigned, so bytes from 0x80 up are copied as they are and the shift below stays within kHex.
  // Byte 0x1b becomes \x1b.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::optional<CallStatus> answerForPath(std::string_view path) {
  std::string_view rest = path;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest == kMethodPath.substr(1)) return std::nullopt;
  // Splits at the last slash: "/a/b/c" gives service "a/b" and method "c".
  const size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos) return CallStatus{12, text::malformedMethod(quoted(path))};
  const std::string service(rest.substr(0, slash));
  const std::string method(rest.substr(slash + 1));
  if (service != "NotificationGrpcService") return CallStatus{12, text::unknownService(service)};
  return CallStatus{12, text::unknownMethod(method, service)};
}

// Sets method only when it returns nothing; after a status the caller's value is unchanged.
std::optional<CallStatus> answerForRelayPath(std::string_view path, RelayMethod& method) {
  std::string_view rest = path;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  const size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos) return CallStatus{12, text::malformedMethod(quoted(path))};
  const std::string_view service = rest.substr(0, slash), name = rest.substr(slash + 1);
  if (service != kRelayService) return CallStatus{12, text::unknownService(service)};
  if (name == "Publish") method = RelayMethod::Publish;
  else if (name == "PublishBatch") method = RelayMethod::PublishBatch;
  else if (name == "Presence") method = RelayMethod::Presence;
  else return CallStatus{12, text::unknownMethod(name, service)};
  return std::nullopt;
}

namespace {

template <typename PathAnswer>
std::optional<EarlyAnswer> answerFor(const CallHeaders& h, PathAnswer&& forPath) {
  // Only a wrong content type changes the HTTP status. The later refusals travel as HTTP 200 with
  // the error in the gRPC status.
  if (!isGrpcContentType(h.contentType))
    return EarlyAnswer{415, {3, text::badContentType(quoted(h.contentType))}};
  if (auto answer = forPath(h.path)) return EarlyAnswer{200, std::move(*answer)};
  if (!h.encoding.empty() && h.encoding != "identity")
    return EarlyAnswer{200, {12, text::noDecompressor(quoted(h.encoding))}};
  return std::nullopt;
}

}  // namespace

std::optional<EarlyAnswer> answerForHeaders(const CallHeaders& h) { return answerFor(h, answerForPath); }

std::optional<EarlyAnswer> answerForRelayHeaders(const CallHeaders& h, RelayMethod& method) {
  return answerFor(h, [&](std::string_view path) { return answerForRelayPath(path, method); });
}

std::string encodeGrpcMessage(std::string_view message) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(message.size());
  for (unsigned char c : message) {
    // '%' is escaped too, so that decoding is unambiguous: "50%" followed by a newline becomes
    // "50%25%0A".
    if (c >= 0x20 && c <= 0x7E && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string decodeFailure(std::string_view bytes) {
  // Top-level string fields are 1 to 4, those of the user 1 and 2.
  std::function<std::string(std::string_view, bool)> walk = [&](std::string_view in, bool user) -> std::string {
    size_t i = 0;
    auto varint = [&](uint64_t& v) {
      v = 0;
      // Seven bits a byte, lowest first: AC 02 gives 0x2C + (2 << 7) = 300. A tenth byte that
      // still has its high bit set fails.
      for (int shift = 0; shift < 64; shift += 7) {
        if (i >= in.size()) return false;
        const uint8_t b = static_cast<uint8_t>(in[i++]);
        v |= static_cast<uint64_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) return true;
      }
      return false;
    };
    while (i < in.size()) {
      uint64_t key;
      if (!varint(key) || (key >> 3) == 0) return std::string(text::kInvalidWireFormat);
      const uint64_t field = key >> 3, type = key & 7;
      if (type == 0) {
        uint64_t v;
        if (!varint(v)) return std::string(text::kInvalidWireFormat);
      } else if (type == 1 || type == 5) {
        const size_t n = type == 1 ? 8 : 4;
        if (in.size() - i < n) return std::string(text::kInvalidWireFormat);
        i += n;
      } else if (type == 2) {
        uint64_t n;
        // Compared with the bytes left, not as i + n, which a huge length could overflow.
        if (!varint(n) || n > in.size() - i) return std::string(text::kInvalidWireFormat);
        std::string_view value = in.substr(i, n);
        i += n;
        const bool text = user ? field <= 2 : field <= 4;
        if (text && !validUtf8(value)) return std::string(text::kInvalidUtf8);
        // Only the top level descends, so the walk is at most two deep. A fault inside the user
        // ends the whole walk.
        if (!user && field == 7) {
          std::string inner = walk(value, true);
          if (!inner.empty()) return inner;
        }
      } else {
        return std::string(text::kInvalidWireFormat);
      }
    }
    return "";
  };
  std::string reason = walk(bytes, false);
  // A walk that finds no fault, as with empty input, still yields the wire format text.
  return reason.empty() ? std::string(text::kInvalidWireFormat) : reason;
}

}  // namespace nr::grpc

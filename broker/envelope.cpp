/*
 * Writes and reads the text messages nodes exchange, keeping no state between calls. The append
 * functions shape the body for their kind and leave the header line and the tag to appendMessage.
 * parseEnvelope undoes this into views of the message it was given, but checks only the shape of a
 * tag, so a receiver with a key still has to pass the parsed envelope to tagMatches. Both sides
 * compute the tag through tagOf, over the same untagged bytes.
 */
#include "broker/envelope.h"

#include <nettle/hmac.h>
#include <nettle/memops.h>

#include <charconv>
#include <initializer_list>

namespace nr::broker {

namespace {

constexpr std::string_view kVersion = "nr1 ";
constexpr size_t kTagHex = 2 * SHA256_DIGEST_SIZE;

// The tag over the channel, a line feed and the pieces of the untagged
// message, in hex.
void tagOf(Signing s, std::initializer_list<std::string_view> pieces, char out[kTagHex]) {
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, s.key.size(), reinterpret_cast<const uint8_t*>(s.key.data()));
  auto update = [&](std::string_view v) {
    hmac_sha256_update(&ctx, v.size(), reinterpret_cast<const uint8_t*>(v.data()));
  };
  update(s.channel);
  update("\n");
  // The pieces run together with nothing between them, so only the joined bytes count: a sender
  // passing header, line feed and body gets the same tag as a receiver passing two slices of the
  // finished message.
  for (std::string_view p : pieces) update(p);
  uint8_t digest[SHA256_DIGEST_SIZE];
  hmac_sha256_digest(&ctx, SHA256_DIGEST_SIZE, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < SHA256_DIGEST_SIZE; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
}

// Appends "nr1 <kind> <node>[ <tag>]\n" and the body.
void appendMessage(std::string& out, char kind, std::string_view node, std::string_view body, Signing s) {
  // out may already hold other text; the tag must cover this message alone.
  const size_t start = out.size();
  out.append(kVersion);
  out.push_back(kind);
  out.push_back(' ');
  out.append(node);
  if (!s.key.empty()) {
    char tag[kTagHex];
    // Computed before the blank and the tag are appended: the tag covers neither, and the view
    // into out would dangle if an append reallocated it. The line feed is not in out yet, hence a
    // piece of its own.
    tagOf(s, {std::string_view(out).substr(start), "\n", body}, tag);
    out.push_back(' ');
    out.append(tag, kTagHex);
  }
  out.push_back('\n');
  out.append(body);
}

// A whole number in decimal digits alone, from min to max.
bool decimal(std::string_view v, uint64_t min, uint64_t max, uint64_t& out) {
  if (v.empty() || v.front() < '0' || v.front() > '9') return false;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // A number over 64 bits fails through ec, and "12x" through end, which stops at the x. Leading
  // zeros pass: "007" reads as 7.
  return ec == std::errc() && end == v.data() + v.size() && out >= min && out <= max;
}

bool lowerHex(std::string_view v) {
  for (char c : v)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

bool validNodeId(std::string_view id) {
  if (id.empty() || id.size() > kMaxNodeId) return false;
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool parseEnvelope(std::string_view m, Envelope& out) {
  // At least six bytes, so that the kind letter at index 4 and the blank at 5 can be read.
  if (m.size() < kVersion.size() + 2 || m.substr(0, kVersion.size()) != kVersion) return false;
  const char kind = m[kVersion.size()];
  if (m[kVersion.size() + 1] != ' ') return false;
  m.remove_prefix(kVersion.size() + 2);
  const size_t eol = m.find('\n');
  if (eol == std::string_view::npos) return false;
  Envelope e;
  std::string_view head = m.substr(0, eol);
  if (const size_t blank = head.find(' '); blank != std::string_view::npos) {
    e.tag = head.substr(blank + 1);
    head = head.substr(0, blank);
    if (e.tag.size() != kTagHex || !lowerHex(e.tag)) return false;
  }
  e.node = head;
  if (!validNodeId(e.node)) return false;
  std::string_view body = m.substr(eol + 1);
  // W and U: R and E behind a receipt number's line.
  if (kind == 'W' || kind == 'U') {
    // "7\n{}" gives receipt 7 and leaves "{}" as the body. Receipt 0 is refused, as it stands for
    // nobody waiting.
    const size_t nl = body.find('\n');
    if (nl == std::string_view::npos || !decimal(body.substr(0, nl), 1, UINT64_MAX, e.receipt)) return false;
    body.remove_prefix(nl + 1);
  }
  switch (kind) {
    case 'R':
    case 'W':
      e.kind = Envelope::Kind::Record;
      e.record = body;
      break;
    case 'E':
    case 'U': {
      e.kind = Envelope::Kind::Unencodable;
      // Only the first line feed splits, so the details may hold more of them.
      const size_t nl = body.find('\n');
      if (nl == std::string_view::npos) return false;
      e.error = body.substr(0, nl);
      e.details = body.substr(nl + 1);
      break;
    }
    case 'D': {
      const size_t blank = body.find(' ');
      uint64_t delivered = 0;
      if (blank == std::string_view::npos || !decimal(body.substr(0, blank), 1, UINT64_MAX, e.receipt) ||
          !decimal(body.substr(blank + 1), 0, UINT32_MAX, delivered))
        return false;
      e.kind = Envelope::Kind::Report;
      e.delivered = static_cast<uint32_t>(delivered);
      break;
    }
    case 'A':
    case 'H':
      if (!body.empty()) return false;
      e.kind = kind == 'A' ? Envelope::Kind::Announce : Envelope::Kind::Heartbeat;
      break;
    default:
      return false;
  }
  // Assigned only here, so a refused message leaves the caller's envelope as it was.
  out = e;
  return true;
}

// e must have been parsed from this very buffer, not from a copy: the tag's place is a pointer
// difference. In a heartbeat starting "nr1 H n1 " the tag begins at 9, so the pieces are the first
// 8 bytes and what follows from 73 on, the line feed.
bool tagMatches(std::string_view message, const Envelope& e, Signing s) {
  if (e.tag.size() != kTagHex) return false;
  // The untagged message: everything before " <tag>", then from its line
  // feed on.
  const size_t tagAt = static_cast<size_t>(e.tag.data() - message.data());
  char want[kTagHex];
  tagOf(s, {message.substr(0, tagAt - 1), message.substr(tagAt + kTagHex)}, want);
  return memeql_sec(want, e.tag.data(), kTagHex) != 0;
}

void appendRecordMessage(std::string& out, std::string_view node, std::string_view record, Signing s,
                         uint64_t receipt) {
  if (receipt == 0) return appendMessage(out, 'R', node, record, s);
  std::string body = std::to_string(receipt);
  body.append("\n").append(record);
  appendMessage(out, 'W', node, body, s);
}

void appendUnencodableMessage(std::string& out, std::string_view node, std::string_view error,
                              std::string_view details, Signing s, uint64_t receipt) {
  std::string body;
  if (receipt != 0) body.append(std::to_string(receipt)).append("\n");
  body.reserve(body.size() + error.size() + 1 + details.size());
  // Replaced one for one, so the size reserved above still fits. A line feed left in would end the
  // error early for the parser, and the rest would count as details.
  for (char c : error) body.push_back(c == '\n' ? ' ' : c);
  body.push_back('\n');
  body.append(details);
  appendMessage(out, receipt == 0 ? 'E' : 'U', node, body, s);
}

void appendReport(std::string& out, std::string_view node, uint64_t receipt, uint32_t delivered, Signing s) {
  std::string body = std::to_string(receipt);
  body.append(" ").append(std::to_string(delivered));
  appendMessage(out, 'D', node, body, s);
}

void appendAnnounce(std::string& out, std::string_view node, Signing s) { appendMessage(out, 'A', node, {}, s); }
void appendHeartbeat(std::string& out, std::string_view node, Signing s) { appendMessage(out, 'H', node, {}, s); }

}  // namespace nr::broker

#include "broker/envelope.h"

namespace nr::broker {

namespace {

constexpr std::string_view kVersion = "nr1 ";

void appendHead(std::string& out, char kind, std::string_view node) {
  out.append(kVersion);
  out.push_back(kind);
  out.push_back(' ');
  out.append(node);
  out.push_back('\n');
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
  if (m.size() < kVersion.size() + 2 || m.substr(0, kVersion.size()) != kVersion) return false;
  const char kind = m[kVersion.size()];
  if (m[kVersion.size() + 1] != ' ') return false;
  m.remove_prefix(kVersion.size() + 2);
  const size_t eol = m.find('\n');
  if (eol == std::string_view::npos) return false;
  Envelope e;
  e.node = m.substr(0, eol);
  if (!validNodeId(e.node)) return false;
  const std::string_view body = m.substr(eol + 1);
  switch (kind) {
    case 'R':
      e.kind = Envelope::Kind::Record;
      e.record = body;
      break;
    case 'E': {
      e.kind = Envelope::Kind::Unencodable;
      const size_t nl = body.find('\n');
      if (nl == std::string_view::npos) return false;
      e.error = body.substr(0, nl);
      e.details = body.substr(nl + 1);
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
  out = e;
  return true;
}

void appendRecordMessage(std::string& out, std::string_view node, std::string_view record) {
  appendHead(out, 'R', node);
  out.append(record);
}

void appendUnencodableMessage(std::string& out, std::string_view node, std::string_view error,
                              std::string_view details) {
  appendHead(out, 'E', node);
  for (char c : error) out.push_back(c == '\n' ? ' ' : c);
  out.push_back('\n');
  out.append(details);
}

void appendAnnounce(std::string& out, std::string_view node) { appendHead(out, 'A', node); }
void appendHeartbeat(std::string& out, std::string_view node) { appendHead(out, 'H', node); }

}  // namespace nr::broker

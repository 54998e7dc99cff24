// Any bytes as what a gRPC client sends, fed to the gRPC session directly (no
// socket): HTTP/2 frames, header blocks, messages split anywhere, time
// passing between pieces. What the session sends must be a sequence of whole
// HTTP/2 frames that begins with the server's SETTINGS.
//
// Input layout: byte 0 picks the size of the pieces (1 to 64 bytes, or all at
// once); byte 1: bit 0 completes calls later instead of at once, bit 1 leaves
// out the client preface, bits 2-7 the seconds that pass between pieces (in
// steps of 10 minutes above 31); the rest is the client's bytes. Inputs of
// odd size are served as the publisher API's Relay service, whose calls are
// answered in turn with a reply message and with a status.
#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "servegrpc/grpc_session.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Calls : nr::grpc::Session::Handler {
  void onCall(int32_t stream, NotificationGrpcRequest) override {
    if (atOnce) session->complete(stream);
    else pending.push_back(stream);
  }
  void onRelayCall(int32_t stream, nr::grpc::RelayMethod, std::string_view message) override {
    relay = true;
    if (atOnce) answer(stream, message.size());
    else pending.push_back(stream);
  }
  void answer(int32_t stream, size_t n) {
    if (++answered % 2) session->reply(stream, std::string(n % 300, 'r'));
    else session->fail(stream, {3, "bad %\n"});
  }
  bool relay = false;
  size_t answered = 0;
  nr::grpc::Session* session = nullptr;
  bool atOnce = true;
  std::vector<int32_t> pending;
};

// Whole frames, the first one the server's SETTINGS; returns the bytes left
// of a frame that is not whole yet.
void checkFrames(std::string& bytes, bool& first) {
  size_t at = 0;
  while (bytes.size() - at >= 9) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    const size_t length = size_t{p[0]} << 16 | size_t{p[1]} << 8 | p[2];
    if (first) check(p[3] == 0x4 && p[4] == 0);
    first = false;
    if (bytes.size() - at - 9 < length) break;
    at += 9 + length;
  }
  bytes.erase(0, at);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 200000) return 0;
  const size_t piece = data[0] < 64 ? data[0] + 1u : size;
  const int step = data[1] >> 2;
  const auto pause = std::chrono::seconds(step < 32 ? step : (step - 31) * 600);
  std::string bytes = (data[1] & 2) ? "" : "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  bytes.append(reinterpret_cast<const char*>(data + 2), size - 2);

  Calls calls;
  calls.atOnce = !(data[1] & 1);
  auto now = nr::grpc::Clock::time_point{} + std::chrono::hours(1000);
  nr::grpc::Session session(calls, nullptr, now, {},
                            size % 2 ? nr::grpc::Session::Service::Relay : nr::grpc::Session::Service::Notification);
  calls.session = &session;
  std::string out;
  bool first = true;
  bool alive = session.takeOutput(out, 1 << 20);
  for (size_t at = 0; alive && at < bytes.size(); at += piece) {
    const size_t n = std::min(piece, bytes.size() - at);
    alive = session.receive(reinterpret_cast<const uint8_t*>(bytes.data() + at), n, now);
    for (int32_t id : calls.pending) {
      if (calls.relay) calls.answer(id, static_cast<size_t>(id));
      else session.complete(id);
    }
    calls.pending.clear();
    now += pause;
    alive = alive && session.tick(now) && session.takeOutput(out, 1 << 20);
    checkFrames(out, first);
    if (alive) check(session.deadline() > now);  // nothing due is left undone
  }
  return 0;
}

/*
 * Checks the answers a gRPC call can get without reaching its handler, and the texts that go with
 * them. answerForHeaders either returns an HTTP status with a gRPC code and message, or nothing
 * when the call may go on. The other tests cover how such a message is escaped for its header and
 * how an undecodable request is explained.
 */
#include <gtest/gtest.h>

#include "servegrpc/grpc_answers.h"

namespace nr::grpc {
namespace {

TEST(GrpcAnswers, DecidedByTheHeadersInOrder) {
  constexpr std::string_view kMethod = "/NotificationGrpcService/SendGrpcNotification";
  struct Case {
    CallHeaders h;
    int http;  // 0: no answer, the call goes on
    int code;
    std::string message;
  } cases[] = {
      {{kMethod, "application/grpc", ""}, 0, 0, ""},
      {{kMethod, "application/grpc+proto", "identity"}, 0, 0, ""},
      {{kMethod, "application/grpc;x=y", ""}, 0, 0, ""},
      {{kMethod, "application/grpcx", ""}, 415, 3, "invalid gRPC request content-type \"application/grpcx\""},
      {{kMethod, "", ""}, 415, 3, "invalid gRPC request content-type \"\""},
      // The content type is judged first, then the path, then the encoding.
      {{"/Other/M", "text/plain", "gzip"}, 415, 3, "invalid gRPC request content-type \"text/plain\""},
      {{"/Other/M", "application/grpc", "gzip"}, 200, 12, "unknown service Other"},
      {{kMethod, "application/grpc", "gzip"}, 200, 12, "grpc: Decompressor is not installed for grpc-encoding \"gzip\""},
  };
  for (const auto& c : cases) {
    auto a = answerForHeaders(c.h);
    SCOPED_TRACE(std::string(c.h.path) + " " + std::string(c.h.contentType) + " " + std::string(c.h.encoding));
    // The code and message of such a case are not compared, as there is no answer to hold them.
    if (c.http == 0) {
      EXPECT_FALSE(a.has_value());
      continue;
    }
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->httpStatus, c.http);
    EXPECT_EQ(a->status.code, c.code);
    EXPECT_EQ(a->status.message, c.message);
  }
}

TEST(GrpcAnswers, MessagesArePercentEncodedOutsidePrintableAscii) {
  EXPECT_EQ(encodeGrpcMessage("unknown service a.b"), "unknown service a.b");
  // The percent sign is printable but is escaped too, or the receiver could not tell it from an
  // escape. Quotes and blanks stay.
  EXPECT_EQ(encodeGrpcMessage("100% \"x\""), "100%25 \"x\"");
  // Escaping goes byte by byte, so the two UTF-8 bytes of one letter become two escapes.
  EXPECT_EQ(encodeGrpcMessage("\xc3\xa9\n\x7f~ "), "%C3%A9%0A%7F~ ");
  EXPECT_EQ(encodeGrpcMessage(""), "");
}

TEST(GrpcAnswers, DecodeFailureNamesTheFirstFault) {
  // 0x1a is field 3 with a length, (3 << 3) | 2; it announces 5 bytes and 2 follow. The literal is
  // split because "a" and "b" would otherwise be read as part of the hex escape.
  EXPECT_EQ(decodeFailure(std::string_view("\x1a\x05" "ab", 4)), "proto: cannot parse invalid wire-format data");
  EXPECT_EQ(decodeFailure(std::string_view("\x1a\x01\xff", 3)), "string field contains invalid UTF-8");
  // user.name (field 7, then 1) holding a lone continuation byte.
  EXPECT_EQ(decodeFailure(std::string_view("\x3a\x03\x0a\x01\x80", 5)), "string field contains invalid UTF-8");
  // Bytes in field 8 are not text: no UTF-8 fault there.
  EXPECT_EQ(decodeFailure(std::string_view("\x42\x01\xff\x00", 4)), "proto: cannot parse invalid wire-format data");
}

}  // namespace
}  // namespace nr::grpc

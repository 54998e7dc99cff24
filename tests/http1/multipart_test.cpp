/*
 * Pins down how multipart/form-data requests are recognised and how their bodies are judged. One
 * test pulls the boundary out of content type values. The other runs a table of bodies through the
 * one-call check, then through the incremental checker, which must reach the same error text for
 * piece sizes 1 to 8. An Error is true when it holds a failure, so a body passes when its Error is
 * false.
 */
#include "http1/multipart.h"

#include <gtest/gtest.h>

namespace nr::http {
namespace {

TEST(Multipart, ContentTypes) {
  std::string b;
  EXPECT_TRUE(isMultipartForm("multipart/form-data; boundary=xyz", b));
  EXPECT_EQ(b, "xyz");
  EXPECT_TRUE(isMultipartForm("Multipart/Form-Data;charset=utf-8; BOUNDARY=\"a b\"", b));
  EXPECT_EQ(b, "a b");
  // A form without a boundary is still a form. b still holds "a b" from the call above, so the
  // empty result shows that the old value is overwritten.
  EXPECT_TRUE(isMultipartForm("multipart/form-data", b));
  EXPECT_EQ(b, "");
  EXPECT_FALSE(isMultipartForm("multipart/mixed; boundary=x", b));
  EXPECT_FALSE(isMultipartForm("text/plain", b));
}

TEST(Multipart, Bodies) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  const std::string part = "Content-Disposition: form-data; name=\"a\"\r\n\r\nvalue";
  // In the last case the header line is kMaxLine + 3 characters long, as "X: " comes before the
  // filler.
  const Case cases[] = {
      {"one part", "--B\r\n" + part + "\r\n--B--\r\n", true},
      {"two parts, preamble and epilogue", "pre\r\n--B\r\n" + part + "\r\n--B\r\n" + part + "\r\n--B--\r\nafter", true},
      {"closing delimiter without a line feed", "--B\r\n" + part + "\r\n--B--", true},
      {"blanks after a delimiter", "--B  \r\n" + part + "\r\n--B--\r\n", true},
      {"only the closing delimiter", "--B--\r\n", true},
      {"bare line feeds", "--B\n" + std::string("X: y\n\nv") + "\n--B--\n", true},
      {"no delimiter at all", "just text", false},
      {"empty", "", false},
      {"other boundary", "--C\r\n" + part + "\r\n--C--\r\n", false},
      {"part never ends", "--B\r\n" + part, false},
      {"headers never end", "--B\r\nX: y\r\n", false},
      {"header without a colon", "--B\r\nnot a header\r\n\r\nv\r\n--B--\r\n", false},
      {"header name with a blank", "--B\r\nBad Name: v\r\n\r\nv\r\n--B--\r\n", false},
      {"first header line folded", "--B\r\n folded: v\r\n\r\nv\r\n--B--\r\n", false},
      {"text behind a delimiter", "--B\r\n" + part + "\r\n--Bjunk\r\n" + part + "\r\n--B--\r\n", false},
      {"a delimiter split by a stray carriage return", "--B\r\n" + part + "\r\n-\r-B--\r\n", false},
      {"content holding the boundary without a line feed", "--B\r\nX: y\r\n\r\nv--B\r\n--B--", true},
      {"a header line too long to hold", "--B\r\nX: " + std::string(MultipartChecker::kMaxLine, 'y') + "\r\n\r\nv\r\n--B--\r\n",
       false},
  };
  for (const auto& c : cases) {
    Error whole = checkMultipartForm(c.body, "B");
    EXPECT_EQ(!whole, c.ok) << c.name << ": " << whole.text();
    // The same verdict and text whatever pieces the body arrives in.
    for (size_t piece = 1; piece <= 8; ++piece) {
      MultipartChecker checker("B");
      Error e;
      // Feeding stops at the first error, and finish() runs only if there was none. For the empty
      // body this loop never runs, so finish() alone has to give the error.
      for (size_t at = 0; at < c.body.size() && !e; at += piece) e = checker.feed(std::string_view(c.body).substr(at, piece));
      if (!e) e = checker.finish();
      EXPECT_EQ(e.text(), whole.text()) << c.name << ", pieces of " << piece;
    }
  }
  // An empty boundary is refused: true means failure here, unlike with isMultipartForm.
  EXPECT_TRUE(checkMultipartForm("--B--\r\n", ""));
}

}  // namespace
}  // namespace nr::http

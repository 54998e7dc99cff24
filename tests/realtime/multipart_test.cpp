/*
 * Checks which content types count as multipart/form-data, what boundary they yield, and which
 * complete bodies are accepted for a boundary. The body table goes through a single call per case,
 * where an Error that is true means refusal.
 */
#include "realtime/multipart.h"

#include <gtest/gtest.h>

namespace nr::http {
namespace {

TEST(Multipart, ContentTypes) {
  std::string b;
  EXPECT_TRUE(isMultipartForm("multipart/form-data; boundary=xyz", b));
  EXPECT_EQ(b, "xyz");
  // The type and the parameter name match in any letter case, other parameters are passed over,
  // and the quotes are not part of the boundary.
  EXPECT_TRUE(isMultipartForm("Multipart/Form-Data;charset=utf-8; BOUNDARY=\"a b\"", b));
  EXPECT_EQ(b, "a b");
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
  // Ends without a line break, so each case decides for itself what follows the value: a
  // delimiter, or nothing at all as in "part never ends".
  const std::string part = "Content-Disposition: form-data; name=\"a\"\r\n\r\nvalue";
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
  };
  for (const auto& c : cases) {
    Error e = checkMultipartForm(c.body, "B");
    // The error text is printed on a mismatch, to tell which rule refused a body that should pass.
    EXPECT_EQ(!e, c.ok) << c.name << ": " << e.text();
  }
  // An empty boundary gives an error and does not match just any line of dashes.
  EXPECT_TRUE(checkMultipartForm("--B--\r\n", ""));
}

}  // namespace
}  // namespace nr::http

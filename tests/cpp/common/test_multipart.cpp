/*
 * Compares whole multipart bodies byte for byte with literal text, so part order, the header lines
 * left out for an absent file name or type, the closing line and the escaping of names are all
 * pinned at once. Boundaries are tested apart from bodies, by shape and by whether repeated draws
 * differ.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "common/multipart.hpp"

using vt::http::FormPart;

TEST(Multipart, PartsInOrderWithAndWithoutFileNameAndType) {
  // The length 10 keeps the NUL byte, where a plain C string would end. The bytes also hold "--B"
  // after a line break, so the content must be copied by length and left as it is.
  const std::string jpeg("\xff\xd8\r\n--B\0\xff\xd9", 10);
  const std::string body =
      vt::http::multipart_body("B", {{"user", std::nullopt, "application/json", R"({"a": 1})"},
                                     {"image", "i.jpg", "image/jpeg", jpeg},
                                     {"region", std::nullopt, std::nullopt, "korea"}});
  EXPECT_EQ(body,
            "--B\r\n"
            "Content-Disposition: form-data; name=\"user\"\r\n"
            "Content-Type: application/json\r\n"
            "\r\n"
            "{\"a\": 1}\r\n"
            "--B\r\n"
            "Content-Disposition: form-data; name=\"image\"; filename=\"i.jpg\"\r\n"
            "Content-Type: image/jpeg\r\n"
            "\r\n" +
                jpeg +
                "\r\n"
                "--B\r\n"
                "Content-Disposition: form-data; name=\"region\"\r\n"
                "\r\n"
                "korea\r\n"
                "--B--\r\n");
  // Without parts only the closing line remains, because each part brings its own opening line.
  EXPECT_EQ(vt::http::multipart_body("B", {}), "--B--\r\n");
}

TEST(Multipart, BoundaryIsThePrefixAnd39RandomDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string boundary = vt::http::multipart_boundary("----Boundary");
    EXPECT_TRUE(std::regex_match(boundary, std::regex("----Boundary[0-9]{39}"))) << boundary;
    seen.insert(boundary);
  }
  EXPECT_EQ(seen.size(), 50u);  // no two alike, even within one millisecond
}

TEST(Multipart, NamesCannotEndTheirHeaderLine) {
  // A quote, CR and LF in a name become %22, %0D and %0A, so a name can neither close its quoted
  // value nor start a header such as "X: y". The same characters in the content stay raw.
  const std::string body = vt::http::multipart_body(
      "B", {{"a\"b\r\nc", std::string("x\".jpg\"; name=\"region\r\nX: y"), "image/jpeg", "\"\r\n"}});
  EXPECT_EQ(body,
            "--B\r\n"
            "Content-Disposition: form-data; name=\"a%22b%0D%0Ac\"; "
            "filename=\"x%22.jpg%22; name=%22region%0D%0AX: y\"\r\n"
            "Content-Type: image/jpeg\r\n"
            "\r\n"
            "\"\r\n\r\n"  // file bytes unchanged
            "--B--\r\n");
}

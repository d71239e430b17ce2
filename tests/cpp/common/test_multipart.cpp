#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/multipart.hpp"

using vt::http::FormPart;

TEST(Multipart, PartsInOrderWithAndWithoutFileNameAndType) {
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
  EXPECT_EQ(vt::http::multipart_body("B", {}), "--B--\r\n");
}

TEST(Multipart, BoundaryIsTheWallClockInMilliseconds) {
  const std::string boundary = vt::http::multipart_boundary();
  EXPECT_TRUE(std::regex_match(boundary, std::regex("----B[0-9]{13}"))) << boundary;
}

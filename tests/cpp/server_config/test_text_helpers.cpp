#include <gtest/gtest.h>

#include <cmath>

#include "server/config/number_text.hpp"
#include "server/config/path_text.hpp"

using namespace vt::server_config;

TEST(PathText, NormalisesLikePathlib) {
  EXPECT_EQ(normalise_path("/a//b/./c/"), "/a/b/c");
  EXPECT_EQ(normalise_path("a/../b"), "a/../b");
  EXPECT_EQ(normalise_path(""), ".");
  EXPECT_EQ(normalise_path("///x"), "/x");
  EXPECT_EQ(normalise_path("//x"), "//x");
  EXPECT_EQ(join_path("/home/u/", ".vantrel"), "/home/u/.vantrel");
  EXPECT_EQ(join_path("", "vantrel"), "vantrel");
  EXPECT_EQ(join_path("/a", "/b"), "/b");
  EXPECT_EQ(parent_path("/a/b/c.db"), "/a/b");
  EXPECT_EQ(parent_path("c.db"), ".");
  EXPECT_EQ(parent_path("/c.db"), "/");
}

TEST(NumberText, IntFollowsPythonInt) {
  EXPECT_EQ(parse_python_int(" 42\n"), 42);
  EXPECT_EQ(parse_python_int("-1_000"), -1000);
  EXPECT_EQ(parse_python_int("+0"), 0);
  for (const char* bad : {"", " ", "4 2", "1.0", "_1", "1_", "1__0", "0x10", "abc"}) {
    EXPECT_FALSE(parse_python_int(bad)) << bad;
  }
}

TEST(NumberText, FloatFollowsPythonFloat) {
  EXPECT_EQ(parse_python_float("1"), 1.0);
  EXPECT_EQ(parse_python_float(" .5 "), 0.5);
  EXPECT_EQ(parse_python_float("5."), 5.0);
  EXPECT_EQ(parse_python_float("1_0.2_5e1"), 102.5);
  EXPECT_EQ(parse_python_float("-Infinity"), -INFINITY);
  EXPECT_TRUE(std::isnan(*parse_python_float("NaN")));
  EXPECT_EQ(parse_python_float("1e999"), INFINITY);
  for (const char* bad : {"", ".", "e5", "1e", "0x1p3", "1._5", "inf inity", "1,5"}) {
    EXPECT_FALSE(parse_python_float(bad)) << bad;
  }
}

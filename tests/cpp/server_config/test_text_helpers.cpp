/*
 * Checks the two number parsers of the configuration against Python's int() and float() spellings;
 * a refused text gives an empty optional.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "server/config/number_text.hpp"

using namespace vt::server_config;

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
  // Underscores may stand between digits on both sides of the point: 10.25e1 is 102.5.
  EXPECT_EQ(parse_python_float("1_0.2_5e1"), 102.5);
  EXPECT_EQ(parse_python_float("-Infinity"), -INFINITY);
  EXPECT_TRUE(std::isnan(*parse_python_float("NaN")));
  // Too large a number becomes infinity and is not refused.
  EXPECT_EQ(parse_python_float("1e999"), INFINITY);
  for (const char* bad : {"", ".", "e5", "1e", "0x1p3", "1._5", "inf inity", "1,5"}) {
    EXPECT_FALSE(parse_python_float(bad)) << bad;
  }
}

/*
 * Runs tables of request texts through the integer, number and boolean parsers, each of which
 * returns an optional that is empty when the text is refused. The integer and number parsers trim
 * blanks and take single underscores between digits; the boolean parser wants the exact word, in
 * upper or lower case.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "server/api/inputs.hpp"

using namespace vt::api;

// The texts and results below are those of the validation library behind Python web frameworks.
TEST(Inputs, IntegerTexts) {
  // A fraction passes only when all its digits are zero, so "1.00" gives 1 and "1.5" is refused.
  // Unicode blanks are trimmed, but a full-width digit is no digit, and one past the 64-bit
  // maximum is refused, not wrapped.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"1", 1},        {" 1 ", 1},     {"+1", 1},        {"-1", -1},      {"1_000", 1000},  {"1.0", 1},
      {"1.00", 1},     {"-0.0", 0},    {"1_0.0", 10},    {"01", 1},       {"1\n", 1},       {"\t2", 2},
      {"\xc2\xa0" "1", 1}, {"1\xe3\x80\x80", 1},
      {"1.5", {}},     {"1e3", {}},    {"0x10", {}},     {"", {}},        {"abc", {}},      {"1__0", {}},
      {"_1", {}},      {"1.", {}},     {".5", {}},       {"1.0_0", {}},   {"- 1", {}},      {"True", {}},
      {" ", {}},       {"\xef\xbc\x91", {}}, {"9223372036854775807", 9223372036854775807LL},
      {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_integer_input(text), expected) << "'" << text << "'";
}

TEST(Inputs, NumberTexts) {
  const std::pair<const char*, double> good[] = {
      {"1", 1.0},      {" 1 ", 1.0},  {"1.5", 1.5},       {"1e3", 1000},   {"1E3", 1000},   {"1e-3", 0.001},
      {"1_0.5", 10.5}, {"1.0_0", 1.0}, {"1e1_0", 1e10},   {".5", 0.5},     {"1.", 1.0},     {"-0", -0.0},
      {"+inf", INFINITY}, {"-Infinity", -INFINITY}, {"1e400", INFINITY},
  };
  for (const auto& [text, expected] : good) {
    auto value = parse_number_input(text);
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(*value, expected) << text;
  }
  // NaN equals nothing, itself included, so it can't stand in the table above.
  EXPECT_TRUE(std::isnan(*parse_number_input("NaN")));
  for (const char* bad : {"", " ", "abc", "0x10", "1__0", "_1", "1.0.0", "- 1", "e5", ".", "1e", "True"})
    EXPECT_FALSE(parse_number_input(bad)) << bad;
}

TEST(Inputs, BooleanSpellings) {
  for (const char* yes : {"1", "true", "True", "TRUE", "t", "T", "yes", "YES", "y", "on", "On"})
    EXPECT_EQ(parse_boolean_input(yes), true) << yes;
  // An optional holding false differs from an empty one, which is what the refused spellings below
  // must give.
  for (const char* no : {"0", "false", "f", "no", "NO", "n", "off", "Off"}) EXPECT_EQ(parse_boolean_input(no), false) << no;
  for (const char* bad : {"", " 1", "1 ", "2", "-1", "1.0", "maybe", "yes ", "nope", "01"})
    EXPECT_FALSE(parse_boolean_input(bad)) << bad;
}

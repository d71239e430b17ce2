/*
 * Pins down how vt::env turns text into 32-bit integers: parse_int follows the syntax of Python's
 * int(), and get_int reads an environment variable with a fallback.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/env.hpp"

using vt::env::parse_int;

TEST(EnvParseInt, FollowsPythonIntRules) {
  // Text out of range is clamped, not rejected: 99999999999 gives 2147483647. A no-break space
  // counts as a blank.
  struct Case {
    const char* text;
    std::optional<std::int32_t> expected;
  } cases[] = {
      {"0", 0},       {"1", 1},          {"  2\t\n", 2},    {"-1", -1},       {"+7", 7},
      {"1_000", 1000}, {"007", 7},        {"", std::nullopt}, {" ", std::nullopt},
      {"abc", std::nullopt}, {"1.0", std::nullopt}, {"true", std::nullopt}, {"1__0", std::nullopt},
      {"_1", std::nullopt}, {"1_", std::nullopt}, {"- 1", std::nullopt}, {"\xc2\xa0" "3", 3},
      {"99999999999", 2147483647}, {"-99999999999", -2147483648LL},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_int(c.text), c.expected) << "text: '" << c.text << "'";
}

TEST(EnvGetInt, UnsetGivesFallbackAndGarbageGivesZero) {
  ::unsetenv("VANTREL_TEST_INT");
  EXPECT_EQ(vt::env::get_int("VANTREL_TEST_INT", 5), 5);
  ::setenv("VANTREL_TEST_INT", "abc", 1);
  // The fallback stands in for an unset variable; one that is set but unreadable gives 0.
  EXPECT_EQ(vt::env::get_int("VANTREL_TEST_INT", 5), 0);
  ::setenv("VANTREL_TEST_INT", " 12 ", 1);
  EXPECT_EQ(vt::env::get_int("VANTREL_TEST_INT", 5), 12);
  ::unsetenv("VANTREL_TEST_INT");
}

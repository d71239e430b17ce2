/*
 * Checks the small text helpers around downloads: shortening by characters, sizes in whole
 * megabytes, and strict parsing of a size.
 */
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "model_store/download_text.hpp"

using namespace vt::model_store;

TEST(CutChars, CountsCharactersNotBytes) {
  EXPECT_EQ(cut_chars("abc", 5), "abc");
  EXPECT_EQ(cut_chars("abcdef", 3), "abc");
  EXPECT_EQ(cut_chars("\u2713\u26a0xyz", 2), "\u2713\u26a0");
  EXPECT_EQ(cut_chars("", 3), "");
}

TEST(WholeMb, DropsTheRemainder) {
  EXPECT_EQ(whole_mb(0), "0.0");
  EXPECT_EQ(whole_mb(1048575), "0.0");
  EXPECT_EQ(whole_mb(5 * 1048576 + 524288), "5.0");
  EXPECT_EQ(whole_mb(std::int64_t{3} << 31), "6144.0");
  // Division rounds down, not toward zero, so -5 bytes give -1.0.
  EXPECT_EQ(whole_mb(-5), "-1.0");
}

TEST(ParseSize, ReadsDecimalIntegersOfSixtyFourBits) {
  EXPECT_EQ(parse_size("0"), 0);
  EXPECT_EQ(parse_size(" 42 "), 42);
  EXPECT_EQ(parse_size("+7"), 7);
  EXPECT_EQ(parse_size("4294967296"), 4294967296LL);
  EXPECT_EQ(parse_size("9223372036854775807"), 9223372036854775807LL);
  // 9223372036854775808 is one above the 64-bit maximum and must be refused, not wrapped or
  // clamped.
  for (const char* bad : {"", " ", "abc", "1.5", "12a", "9223372036854775808", "99999999999999999999999"}) {
    EXPECT_THROW(parse_size(bad), vt::Error) << bad;
  }
}

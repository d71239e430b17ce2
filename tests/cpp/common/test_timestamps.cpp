/*
 * Checks the timestamp helpers against the running clock, so the expectations rest on form, order
 * and range instead of fixed dates. Offsets count hours into the past, and a negative one lies
 * ahead. Offsets outside the calendar must raise a Value error, and a separate predicate must
 * refuse such offsets without throwing.
 */
#include <gtest/gtest.h>

#include <regex>

#include "common/errors.hpp"
#include "common/timestamps.hpp"

TEST(Timestamps, IsoFormInTimeOrder) {
  const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?)");
  EXPECT_TRUE(std::regex_match(vt::now_timestamp(), form));
  EXPECT_TRUE(std::regex_match(vt::timestamp_hours_ago(24), form));
  // Plain string comparison is enough here: the fields have fixed width and run from year down to
  // fraction, so text order is time order.
  EXPECT_LT(vt::timestamp_hours_ago(1), vt::now_timestamp());
  EXPECT_GE(vt::timestamp_hours_ago(-1), vt::now_timestamp());
}

TEST(Timestamps, HoursBeyondTheCalendarAreAValueError) {
  // The first two offsets are roughly 100,000 years each way; the 64-bit extremes would overflow
  // if converted to a smaller unit unchecked.
  for (std::int64_t hours : {std::int64_t{100000} * 24 * 366, -std::int64_t{100000} * 24 * 366, INT64_MAX, INT64_MIN}) {
    try {
      vt::timestamp_hours_ago(hours);
      ADD_FAILURE() << hours;
    } catch (const vt::Error& e) {
      EXPECT_EQ(e.kind(), vt::ErrorKind::Value);
      EXPECT_STREQ(e.what(), "date value out of range");
    }
  }
}

TEST(Timestamps, HoursInCalendarAgreeWithTheTimestamp) {
  // About 2000 years back and 7900 ahead stay within years 1..9999 from any present up to 2099.
  for (std::int64_t hours : {std::int64_t{0}, std::int64_t{24}, std::int64_t{-24}, std::int64_t{2000} * 8760,
                             std::int64_t{-7900} * 8760})
    EXPECT_TRUE(vt::hours_ago_in_calendar(hours)) << hours;
  for (std::int64_t hours : {std::int64_t{18000000}, std::int64_t{-1000000000000}, std::int64_t{10000} * 8784,
                             -std::int64_t{8000} * 8784, INT64_MAX, INT64_MIN})
    EXPECT_FALSE(vt::hours_ago_in_calendar(hours)) << hours;
}

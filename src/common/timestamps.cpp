/*
 * Each text function reads the system clock once, splits the reading into local calendar fields
 * and microseconds, and prints them through one formatter. Shifting by hours converts the fields
 * to a second count and back as if they were UTC, while the microseconds bypass that arithmetic
 * and are printed unchanged. No state is kept between calls.
 */
#include "common/timestamps.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>

#include "common/errors.hpp"

namespace vt {
namespace {

struct LocalNow {
  std::tm fields{};
  int micros = 0;
};

LocalNow local_now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto us = duration_cast<microseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(us / 1'000'000);
  int micros = static_cast<int>(us % 1'000'000);
  // Division truncates toward zero, so a clock before the epoch leaves a negative remainder: -1
  // microsecond gives second 0 and micros -1, corrected here to second -1 and micros 999999.
  if (micros < 0) {
    micros += 1'000'000;
    --seconds;
  }
  LocalNow out;
  localtime_r(&seconds, &out.fields);
  out.micros = micros;
  return out;
}

std::string format(const std::tm& t, int micros) {
  char buffer[48];
  if (micros) {
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, micros);
  } else {
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  }
  return buffer;
}

}  // namespace

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string now_timestamp() {
  LocalNow now = local_now();
  return format(now.fields, now.micros);
}

// Both texts come from the same reading, so they cannot disagree across a second or midnight.
ClockTexts now_clock_texts() {
  LocalNow now = local_now();
  char hms[16];
  std::snprintf(hms, sizeof hms, "%02d:%02d:%02d", now.fields.tm_hour, now.fields.tm_min, now.fields.tm_sec);
  return {hms, format(now.fields, now.micros)};
}

namespace {

// The wall-clock reading `hours` hours before now, or nothing when it leaves years 1..9999.
std::optional<std::tm> fields_hours_ago(const LocalNow& now, std::int64_t hours) {
  // Treat the local reading as if it were UTC so that the subtraction is plain calendar
  // arithmetic on the wall clock, as naive datetimes do.
  std::tm fields = now.fields;
  fields.tm_isdst = 0;
  const std::int64_t naive = static_cast<std::int64_t>(timegm(&fields));
  constexpr std::int64_t kMaxHours = std::int64_t{10000} * 366 * 24;
  // Checked before multiplying: 87,840,000 hours times 3600 fits easily in 64 bits, and the bound
  // exceeds the whole calendar's length.
  if (hours > kMaxHours || hours < -kMaxHours) return std::nullopt;
  // Negative `hours` moves forward; 3 hours before 01:30 is 22:30 the previous day, even across a
  // clock change.
  std::time_t shifted = static_cast<std::time_t>(naive - hours * 3600);
  std::tm result{};
  gmtime_r(&shifted, &result);
  if (result.tm_year + 1900 < 1 || result.tm_year + 1900 > 9999) return std::nullopt;
  return result;
}

}  // namespace

std::string timestamp_hours_ago(std::int64_t hours) {
  LocalNow now = local_now();
  const auto result = fields_hours_ago(now, hours);
  if (!result) vt::raise(ErrorKind::Value, "date value out of range");
  return format(*result, now.micros);
}

bool hours_ago_in_calendar(std::int64_t hours) { return fields_hours_ago(local_now(), hours).has_value(); }

}  // namespace vt

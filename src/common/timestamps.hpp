#pragma once
// Local wall-clock timestamps as Python's datetime.now().isoformat() writes them:
// "YYYY-MM-DDTHH:MM:SS" followed by ".ffffff" only when the microseconds are not zero. Texts in
// this form sort in time order.
#include <cstdint>
#include <string>

namespace vt {

// Seconds since the Unix epoch on the wall clock, as Python's time.time() reads them.
double wall_seconds();

// The current local time.
std::string now_timestamp();

// One reading of the local clock as "HH:MM:SS" and as the timestamp above.
struct ClockTexts {
  std::string time_of_day;
  std::string timestamp;
};
ClockTexts now_clock_texts();

// The current local time minus `hours` hours, computed on the wall-clock reading (no zone
// arithmetic, as naive datetimes do). Throws ValueError when the result leaves years 1..9999.
std::string timestamp_hours_ago(std::int64_t hours);
// Whether timestamp_hours_ago(hours) stays within years 1..9999 at this moment.
bool hours_ago_in_calendar(std::int64_t hours);

}  // namespace vt

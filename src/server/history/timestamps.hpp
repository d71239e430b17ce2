#pragma once
// Local wall-clock timestamps in the stored form: "YYYY-MM-DDTHH:MM:SS" followed by
// ".ffffff" only when the microseconds are not zero (what Python's datetime.isoformat gives).
#include <cstdint>
#include <string>

namespace vt::history {

// The current local time in the stored form.
std::string now_timestamp();

// One reading of the local clock as "HH:MM:SS" and in the stored form.
struct ClockTexts {
  std::string time_of_day;
  std::string timestamp;
};
ClockTexts now_clock_texts();

// The current local time minus `hours` hours, computed on the wall-clock reading (no zone
// arithmetic), in the stored form. Throws ValueError when the result leaves years 1..9999.
std::string timestamp_hours_ago(std::int64_t hours);

}  // namespace vt::history

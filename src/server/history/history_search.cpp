#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "common/number_text.hpp"
#include "server/history/anpr_database.hpp"
#include "common/timestamps.hpp"

namespace vt::history {
namespace {

constexpr std::array<const char*, 6> kAttributeKeys{"mmc_make",         "mmc_model", "mmc_color", "mmc_type",
                                                    "mmc_plate_nation", "mmc_vehicle_side"};

// A text as it appears inside the stored JSON (escapes included, quotes dropped), so that
// LIKE patterns find non-ASCII and quoted text the way it was written.
std::string json_escaped(const std::string& text) {
  std::string quoted = json_column_text(Json(text));
  return quoted.substr(1, quoted.size() - 2);
}

// "%text%": the text anywhere in the column.
std::string like_contains(const std::string& text) {
  std::string pattern;
  pattern.reserve(text.size() + 2);
  pattern.append("%").append(text).append("%");
  return pattern;
}

// The LIKE pattern of each text filter that applies, with the filter's position (0: the plate
// text, 1..6: the attributes in their order).
std::vector<std::pair<size_t, std::string>> like_patterns(const SearchFilters& f) {
  std::vector<std::pair<size_t, std::string>> patterns;
  if (!f.query.empty()) patterns.emplace_back(0, like_contains(json_escaped(f.query)));
  for (size_t i = 0; i < kAttributeKeys.size(); ++i) {
    if (f.attributes[i].empty()) continue;
    patterns.emplace_back(i + 1, std::string("%\"") + kAttributeKeys[i] + "\"%" + json_escaped(f.attributes[i]) + "%");
  }
  return patterns;
}

// The most bytes SQLite's LIKE takes in a pattern (the library's SQLITE_LIMIT_LIKE_PATTERN_LENGTH,
// which every new connection starts with).
int like_pattern_limit() {
  static const int limit = [] {
    sqlite3* db = nullptr;
    int value = 50000;  // SQLite's default, should the probe fail
    if (sqlite3_open(":memory:", &db) == SQLITE_OK) value = sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
    sqlite3_close(db);
    return value;
  }();
  return limit;
}

bool has_confidence_at_least(const Json& row, double minimum) {
  auto it = row.find("confidences");
  if (it == row.end() || !it->is_array()) return false;
  for (const auto& value : *it) {
    if (value.is_number() && value.get<double>() >= minimum) return true;
  }
  return false;
}

// `value or 0` for an aggregate: NULL and zero become the integer 0.
Json or_zero(const Json& value) {
  if (value.is_null()) return 0;
  if (value.is_number_float() && value.get<double>() == 0.0) return 0;
  return value;
}

// SUM(num_plates) as columns that cannot fail: TOTAL's float sum, how many values there are and
// how many of them are integers, and the sums of their upper and lower 32 bits, which no realistic
// number of rows can make overflow. Read back by exact_plate_sum.
constexpr const char* kExactPlateSum =
    "TOTAL(num_plates), COUNT(num_plates), SUM(typeof(num_plates) = 'integer'), "
    "SUM(num_plates >> 32), SUM(num_plates & 4294967295)";

// The sum of num_plates from the kExactPlateSum columns starting at `first`: NULL without values,
// the integer sum where every value is an integer and the sum fits 64 bits (SUM's answer),
// otherwise the float sum that SQLite's total() gives (also SUM's answer where any value is no
// integer).
Json exact_plate_sum(const Statement& statement, int first) {
  const Json count = statement.column(first + 1);
  if (!count.is_number_integer() || count.get<std::int64_t>() == 0) return nullptr;
  if (statement.column(first + 2) == count) {
    const __int128 upper = statement.column(first + 3).get<std::int64_t>();
    const __int128 sum = upper * (std::int64_t{1} << 32) + statement.column(first + 4).get<std::int64_t>();
    if (sum >= std::numeric_limits<std::int64_t>::min() && sum <= std::numeric_limits<std::int64_t>::max())
      return static_cast<std::int64_t>(sum);
  }
  return statement.column(first);
}

Json plain_plate_sum(const Statement& statement, int first) { return statement.column(first); }

// How a query sums num_plates: the columns it selects last, and how the sum is read from them.
struct PlateSum {
  const char* columns;
  Json (*read)(const Statement&, int first);
};

// Runs `query` with SUM(num_plates), the cheap sum; SQLite's SUM fails with "integer overflow" once
// a sum of integers leaves the 64-bit range, and then `query` runs again with the exact columns.
template <class Query>
Json with_plate_sum(const Query& query) {
  try {
    return query(PlateSum{"SUM(num_plates)", plain_plate_sum});
  } catch (const SqliteError& e) {
    if (std::string_view(e.what()) != "integer overflow") throw;
  }
  return query(PlateSum{kExactPlateSum, exact_plate_sum});
}

}  // namespace

// The text conditions match a JSON column as text, also where another program stored the text as
// a BLOB: SQLite built with LIKE_DOESNT_MATCH_BLOBS (as Debian's is) matches no BLOB with LIKE.
Json AnprDatabase::search_plates(const SearchFilters& f) const {
  std::vector<std::string> conditions;
  std::vector<SqlValue> values;
  auto patterns = like_patterns(f);
  auto pattern = patterns.begin();
  if (!f.query.empty()) {
    conditions.emplace_back("CAST(plates AS TEXT) LIKE ?");
    values.emplace_back(std::move((pattern++)->second));
  }
  if (f.date_from && !f.date_from->empty()) {
    conditions.emplace_back("timestamp >= ?");
    values.emplace_back(*f.date_from);
  }
  if (f.date_to && !f.date_to->empty()) {
    conditions.emplace_back("timestamp <= ?");
    values.emplace_back(inclusive_date_to(*f.date_to));
  }
  const bool filter_confidence = f.min_confidence > 0;
  if (filter_confidence) conditions.emplace_back("num_plates > 0");
  for (; pattern != patterns.end(); ++pattern) {
    conditions.emplace_back("CAST(mmc_data AS TEXT) LIKE ?");
    values.emplace_back(std::move(pattern->second));
  }
  std::string sql = "SELECT * FROM detections";
  for (size_t i = 0; i < conditions.size(); ++i) sql += (i ? " AND " : " WHERE ") + conditions[i];
  sql += " ORDER BY timestamp DESC";
  if (!filter_confidence) {
    sql += " LIMIT ? OFFSET ?";
    values.emplace_back(f.limit);
    values.emplace_back(f.offset);
  }

  Connection conn = connect();
  Statement statement = conn.prepare(sql);
  statement.bind_all(values);
  Json rows = Json::array();
  if (!filter_confidence) {
    while (statement.step()) rows.push_back(row_to_dict(statement.row()));
    return rows;
  }
  // The confidence test needs the decoded list, so paging happens here, over matching rows
  // only: `offset` skips matches and a page is full whenever enough rows match.
  std::int64_t to_skip = f.offset > 0 ? f.offset : 0;
  while ((f.limit < 0 || static_cast<std::int64_t>(rows.size()) < f.limit) && statement.step()) {
    Json row = row_to_dict(statement.row());
    if (!has_confidence_at_least(row, f.min_confidence)) continue;
    if (to_skip > 0) {
      --to_skip;
      continue;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<size_t> overlong_search_filter(const SearchFilters& filters) {
  const auto limit = static_cast<size_t>(std::max(like_pattern_limit(), 0));
  for (const auto& [position, pattern] : like_patterns(filters))
    if (pattern.size() > limit) return position;
  return std::nullopt;
}

Json AnprDatabase::get_statistics() const {
  Connection conn = connect();
  return with_plate_sum([&](const PlateSum& sum) {
    Statement statement = conn.prepare(
        "SELECT COUNT(*), "
        "SUM(CASE WHEN success = 1 AND num_plates > 0 THEN 1 ELSE 0 END), "
        "SUM(CASE WHEN success = 0 OR num_plates = 0 THEN 1 ELSE 0 END), "
        "AVG(processing_time), " +
        std::string(sum.columns) + " FROM detections");
    statement.step();
    Json stats = Json::object();
    stats["total_detections"] = or_zero(statement.column(0));
    stats["successful_detections"] = or_zero(statement.column(1));
    stats["failed_detections"] = or_zero(statement.column(2));
    stats["total_plates_found"] = or_zero(sum.read(statement, 4));
    Json average = or_zero(statement.column(3));
    stats["avg_processing_sec"] = average.is_number_float() ? Json(py_round(average.get<double>(), 4)) : average;
    return stats;
  });
}

Json AnprDatabase::get_hourly_stats(std::int64_t hours) const {
  const std::string cutoff = timestamp_hours_ago(hours);
  Connection conn = connect();
  return with_plate_sum([&](const PlateSum& sum) {
    Statement statement = conn.prepare("SELECT strftime('%Y-%m-%dT%H:00:00', timestamp) AS hour, COUNT(*) AS count, " +
                                       std::string(sum.columns) +
                                       " FROM detections WHERE timestamp >= ? GROUP BY hour ORDER BY hour");
    statement.bind(1, cutoff);
    Json buckets = Json::array();
    while (statement.step()) {
      Json bucket = Json::object();
      bucket["hour"] = statement.column(0);
      bucket["count"] = statement.column(1);
      bucket["plates"] = sum.read(statement, 2);
      buckets.push_back(std::move(bucket));
    }
    return buckets;
  });
}

Json AnprDatabase::get_top_plates(std::int64_t limit) const {
  Connection conn = connect();
  Statement statement =
      conn.prepare("SELECT plates FROM detections WHERE num_plates > 0 ORDER BY timestamp DESC LIMIT 500");
  // Counted in order of first sighting (newest detection first), then ranked stably.
  std::vector<std::pair<Json, std::int64_t>> counts;
  std::map<std::string, size_t> index;
  while (statement.step()) {
    const Json row = row_to_dict(statement.row());
    const Json& plates = row.at("plates");
    if (!plates.is_array()) continue;
    for (const auto& plate : plates) {
      const std::string key = vt::json::dumps(plate);
      auto [it, inserted] = index.emplace(key, counts.size());
      if (inserted) counts.emplace_back(plate, 0);
      ++counts[it->second].second;
    }
  }
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  Json top = Json::array();
  for (std::int64_t i = 0; i < limit && i < static_cast<std::int64_t>(counts.size()); ++i) {
    Json entry = Json::object();
    entry["plate"] = counts[static_cast<size_t>(i)].first;
    entry["count"] = counts[static_cast<size_t>(i)].second;
    top.push_back(std::move(entry));
  }
  return top;
}

}  // namespace vt::history

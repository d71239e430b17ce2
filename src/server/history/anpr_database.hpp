#pragma once
// The history database: one SQLite file with the tables detections, watchlist and alerts.
// Every operation opens its own connection, binds every outside value as a parameter, commits
// its write and closes the connection before it returns; nothing is kept between calls, so any
// thread may call any operation. Records are ordered JSON objects keyed by column name.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/history/sqlite_conn.hpp"

namespace vt::history {

struct SearchFilters {
  std::string query;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  double min_confidence = 0;
  // mmc_make, mmc_model, mmc_color, mmc_type, mmc_nation, mmc_side
  std::array<std::string, 6> attributes;
  std::int64_t limit = 100;
  std::int64_t offset = 0;
};

// The position of the first text filter (0: the plate text, 1..6: the attributes in their order)
// whose LIKE pattern is longer than SQLite takes, or nothing when every one fits. A search with
// such a filter fails with "LIKE or GLOB pattern too complex" once a row is compared.
std::optional<size_t> overlong_search_filter(const SearchFilters& filters);

struct Detection {
  Json plates = Json::array();
  Json confidences = Json::array();
  Json bboxes = Json::array();
  SqlValue processing_time;
  SqlValue detector_time;
  SqlValue ocr_time;
  SqlValue image_path;
  SqlValue thumbnail_path;
  bool success = true;
  Json detection_confidences;  // null, or the list of box confidences
};

class AnprDatabase {
 public:
  // Creates the file's folder (with missing parents) and the schema, upgrading an older file, in one
  // transaction; a file whose table of the server's name lacks a column fails, left as it was, and
  // so does a path that is a pipe or a device.
  explicit AnprDatabase(const std::string& db_path);

  // The path text the connections open.
  const std::string& db_path() const { return db_path_; }

  Connection connect() const { return Connection(db_path_); }
  void init_schema() const;

  // Detection rows.
  std::int64_t add_detection(const Detection& detection) const;
  Json get_history(std::int64_t limit, std::int64_t offset, const std::optional<std::string>& date_from,
                   const std::optional<std::string>& date_to) const;
  Json get_detection(const SqlValue& detection_id) const;
  bool delete_detection(const SqlValue& detection_id) const;
  std::int64_t delete_detections(const std::vector<SqlValue>& ids) const;
  void update_image_paths(const SqlValue& detection_id, const SqlValue& image_path,
                          const SqlValue& thumbnail_path) const;
  void update_mmc_data(const SqlValue& detection_id, const Json& mmc_data) const;
  void cleanup_old(const SqlValue& max_entries) const;
  // Decodes the JSON columns of a raw row; undecodable text stays as stored.
  static Json row_to_dict(Json row);

  // Search and statistics.
  Json search_plates(const SearchFilters& filters) const;
  Json get_statistics() const;
  Json get_hourly_stats(std::int64_t hours) const;
  Json get_top_plates(std::int64_t limit) const;

  // Watch list and alerts.
  Json get_watchlist() const;
  std::int64_t add_watchlist(const std::string& plate, const std::string& label) const;
  bool remove_watchlist(const SqlValue& watchlist_id) const;
  Json check_watchlist(const std::vector<std::string>& plates) const;
  std::int64_t add_alert(const SqlValue& plate, const SqlValue& label, const SqlValue& detection_id,
                         const SqlValue& confidence) const;
  Json get_alerts(std::int64_t limit) const;
  std::int64_t get_alert_count(bool unread_only) const;
  std::int64_t mark_alerts_read() const;
  // Alerts grouped by detection id, keys in order of first occurrence.
  std::vector<std::pair<Json, Json>> get_alerts_for_detections(const std::vector<SqlValue>& detection_ids) const;

 private:
  std::string db_path_;
};

// JSON text as Python's json.dumps writes it by default (ASCII escapes, ", " and ": ").
std::string json_column_text(const Json& value);

// A date_to bound that is a bare date (YYYY-MM-DD) extended to the last instant of that day,
// so the whole day is included; any other bound is returned unchanged.
std::string inclusive_date_to(const std::string& date_to);

}  // namespace vt::history

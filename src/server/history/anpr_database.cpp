/*
 * Stores, pages, edits and prunes rows of the detections table, and prepares the database file on
 * construction. A write first turns lists into JSON text, then runs its statement on a connection
 * of its own; a read takes the reverse path, its raw rows going through row_to_dict to become
 * lists and objects again. The methods share only the path, and they count on the constructor
 * having created the tables and columns that their SQL names.
 */
#include "server/history/anpr_database.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/errors.hpp"
#include "common/json_column.hpp"
#include "common/make_dirs.hpp"
#include "common/path_text.hpp"
#include "common/py_values.hpp"
#include "common/timestamps.hpp"
#include "server/history/history_schema.hpp"

namespace vt::history {
namespace {

// len() of a value as Python counts it.
std::int64_t python_len(const Json& value) {
  if (value.is_array() || value.is_object()) return static_cast<std::int64_t>(value.size());
  if (value.is_string()) {
    std::int64_t count = 0;
    // UTF-8 continuation bytes (binary 10xxxxxx) are skipped, so code points are counted: "é" is
    // two bytes but adds 1.
    for (unsigned char c : value.get_ref<const std::string&>()) count += (c & 0xc0) != 0x80;
    return count;
  }
  vt::raise(ErrorKind::Type,
            std::string("object of type '") + vt::json::python_type_name(value) + "' has no len()");
}

}  // namespace

std::string json_column_text(const Json& value) { return vt::json::dumps(value); }

std::string inclusive_date_to(const std::string& date_to) {
  auto digit = [&](size_t i) { return date_to[i] >= '0' && date_to[i] <= '9'; };
  // The size test comes first because the digit checks index up to 9. Only the shape is tested, so
  // "2024-99-99" counts as a bare date too.
  const bool bare_date = date_to.size() == 10 && digit(0) && digit(1) && digit(2) && digit(3) && date_to[4] == '-' &&
                         digit(5) && digit(6) && date_to[7] == '-' && digit(8) && digit(9);
  // Timestamps compare as text, and "2024-05-01" sorts before "2024-05-01T08:00:00": left bare,
  // the bound would drop that whole day.
  return bare_date ? date_to + "T23:59:59.999999" : date_to;
}

AnprDatabase::AnprDatabase(const std::string& db_path)
    : db_path_(vt::normalise_path(db_path)) {
  // SQLite creates a missing file but not a missing folder, so this must come before the first
  // connection.
  vt::make_dirs(vt::parent_path(db_path_));
  struct stat info {};
  // A failing stat is no error here, since a new database has no file yet.
  if (::stat(db_path_.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
    throw SqliteError(SQLITE_CANTOPEN, kNotARegularFile);
  init_schema();
}

void AnprDatabase::init_schema() const {
  Connection conn = connect();
  // One transaction: a file that turns out unusable is left as it was.
  begin_schema_set_up(conn);
  conn.commit();
}

std::int64_t AnprDatabase::add_detection(const Detection& d) const {
  // Encode everything first: a value without a JSON form fails before the file is touched.
  const std::int64_t num_plates = python_len(d.plates);
  // The order must match the column list of the INSERT below. Null or empty detection_confidences
  // become SQL NULL, whereas the first three lists are stored as JSON text even when empty ("[]").
  std::vector<SqlValue> values{
      std::string(),  // timestamp, filled in below
      num_plates,
      json_column_text(d.plates),
      json_column_text(d.confidences),
      json_column_text(d.bboxes),
      d.processing_time,
      d.detector_time,
      d.ocr_time,
      d.image_path,
      d.thumbnail_path,
      std::int64_t{d.success ? 1 : 0},
      json::py_truthy(d.detection_confidences) ? SqlValue(json_column_text(d.detection_confidences)) : SqlValue(),
  };
  Connection conn = connect();
  values[0] = now_timestamp();
  return conn.insert(
      "INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes, processing_time, "
      "detector_time, ocr_time, image_path, thumbnail_path, success, detection_confidences) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      values);
}

Json AnprDatabase::get_history(std::int64_t limit, std::int64_t offset, const std::optional<std::string>& date_from,
                               const std::optional<std::string>& date_to) const {
  std::string sql = "SELECT * FROM detections";
  std::vector<std::string> conditions;
  std::vector<SqlValue> values;
  if (date_from && !date_from->empty()) {
    conditions.emplace_back("timestamp >= ?");
    values.emplace_back(*date_from);
  }
  if (date_to && !date_to->empty()) {
    conditions.emplace_back("timestamp <= ?");
    values.emplace_back(inclusive_date_to(*date_to));
  }
  // With both bounds this gives " WHERE timestamp >= ? AND timestamp <= ?". Values were added in
  // step with the conditions, so each marker meets its own value.
  for (size_t i = 0; i < conditions.size(); ++i) sql += (i ? " AND " : " WHERE ") + conditions[i];
  // These two markers come last, so limit and offset are appended after the dates. SQLite reads a
  // negative limit as no limit.
  sql += " ORDER BY timestamp DESC LIMIT ? OFFSET ?";
  values.emplace_back(limit);
  values.emplace_back(offset);
  Connection conn = connect();
  Json rows = conn.query(sql, values);
  for (auto& row : rows) row = row_to_dict(std::move(row));
  return rows;
}

Json AnprDatabase::get_detection(const SqlValue& detection_id) const {
  Connection conn = connect();
  Statement statement = conn.prepare("SELECT * FROM detections WHERE id = ?");
  statement.bind(1, detection_id);
  // An unknown id gives JSON null, not an error.
  if (!statement.step()) return nullptr;
  return row_to_dict(statement.row());
}

bool AnprDatabase::delete_detection(const SqlValue& detection_id) const {
  Connection conn = connect();
  return conn.write("DELETE FROM detections WHERE id = ?", {detection_id}) > 0;
}

std::int64_t AnprDatabase::delete_detections(const std::vector<SqlValue>& ids) const {
  if (ids.empty()) return 0;
  // One statement takes at most 999 markers in older SQLite releases: a longer list is deleted
  // in chunks of that size, all in one transaction.
  constexpr size_t kChunk = 999;
  Connection conn = connect();
  conn.begin();
  std::int64_t deleted = 0;
  // 2000 ids run as chunks of 999, 999 and 2.
  for (size_t start = 0; start < ids.size(); start += kChunk) {
    const size_t end = std::min(ids.size(), start + kChunk);
    const std::vector<SqlValue> chunk(ids.begin() + start, ids.begin() + end);
    conn.execute("DELETE FROM detections WHERE id IN (" + placeholders(chunk.size()) + ")", chunk);
    // Read after each statement, as the count covers only the latest one. Rows are counted, not
    // ids: a repeated or unknown id adds nothing.
    deleted += conn.changes();
  }
  // An exception in the loop skips this, and closing the connection then undoes the earlier chunks
  // as well.
  conn.commit();
  return deleted;
}

void AnprDatabase::update_image_paths(const SqlValue& detection_id, const SqlValue& image_path,
                                      const SqlValue& thumbnail_path) const {
  Connection conn = connect();
  // Both columns are overwritten on every call, so a caller changing one path must pass the
  // other's current value too.
  conn.write("UPDATE detections SET image_path = ?, thumbnail_path = ? WHERE id = ?",
             {image_path, thumbnail_path, detection_id});
}

void AnprDatabase::update_mmc_data(const SqlValue& detection_id, const Json& mmc_data) const {
  // Encoded before connecting, so a value that cannot be encoded leaves the row alone. JSON null
  // is stored as the text "null", not as SQL NULL.
  const std::string text = json_column_text(mmc_data);
  Connection conn = connect();
  conn.write("UPDATE detections SET mmc_data = ? WHERE id = ?", {text, detection_id});
}

void AnprDatabase::cleanup_old(const SqlValue& max_entries) const {
  Connection conn = connect();
  // Newest is judged by timestamp, not id. A limit of 0 empties the subquery and so deletes every
  // row; a negative one keeps them all.
  conn.write(
      "DELETE FROM detections WHERE id NOT IN "
      "(SELECT id FROM detections ORDER BY timestamp DESC LIMIT ?)",
      {max_entries});
}

Json AnprDatabase::row_to_dict(Json row) {
  for (const char* key : {"plates", "confidences", "bboxes", "mmc_data", "detection_confidences"}) {
    auto it = row.find(key);
    // Skips what holds no JSON text, such as mmc_data, which is NULL until update_mmc_data fills
    // it.
    if (it == row.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
    // Since undecodable text remains a string, callers must check the type before treating a
    // column as a list, as get_top_plates does.
    if (auto value = vt::json::decode_json_column(it->get_ref<const std::string&>())) *it = std::move(*value);
  }
  return row;
}

}  // namespace vt::history

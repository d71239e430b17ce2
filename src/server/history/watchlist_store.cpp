/*
 * Reads and writes the watchlist and alerts tables, and compares detected plates with the listed
 * ones. Plates are stored upper-cased and stripped; the looser form used for matching is computed
 * at each check and never stored. A method runs at most one statement, on a connection it gets for
 * that call, so finding matches and recording alerts for them are separate steps that share no
 * transaction.
 */
#include <map>

#include "common/errors.hpp"
#include "common/py_text.hpp"
#include "server/history/anpr_database.hpp"
#include "server/history/plate_match.hpp"
#include "common/timestamps.hpp"

namespace vt::history {

Json AnprDatabase::get_watchlist() const {
  Connection conn = connect();
  return conn.query("SELECT * FROM watchlist ORDER BY created_at DESC");
}

std::int64_t AnprDatabase::add_watchlist(const std::string& plate, const std::string& label) const {
  const std::string stored_plate = py_strip(py_upper(plate));
  const std::string stored_label = py_strip(label);
  Connection conn = connect();
  return conn.insert("INSERT INTO watchlist (plate, label, created_at) VALUES (?, ?, ?)",
                     {stored_plate, stored_label, now_timestamp()});
}

bool AnprDatabase::remove_watchlist(const SqlValue& watchlist_id) const {
  Connection conn = connect();
  // An id that no row has deletes nothing and gives false; so does NULL, since "id = NULL" is not
  // true for a row.
  return conn.write("DELETE FROM watchlist WHERE id = ?", {watchlist_id}) > 0;
}

Json AnprDatabase::check_watchlist(const std::vector<std::string>& plates) const {
  Json matches = Json::array();
  if (plates.empty()) return matches;
  Json entries;
  {
    // The scope ends the connection before the matching starts, which needs only the rows already
    // read.
    Connection conn = connect();
    entries = conn.query("SELECT * FROM watchlist");
  }
  if (entries.empty()) return matches;

  // Parallel to `entries`: entry_forms[e] belongs to entries[e]. Computing the forms once keeps
  // the nested loop below to comparisons.
  std::vector<std::string> entry_forms;
  entry_forms.reserve(entries.size());
  for (const auto& entry : entries) {
    const Json& plate = entry["plate"];
    // One entry whose plate is NULL or a number ends the whole check with an error; it is not
    // skipped.
    if (!plate.is_string()) vt::raise(ErrorKind::Type, "watch-list entry " + entry["id"].dump() + " has no plate text");
    entry_forms.push_back(normal_form(py_upper(plate.get_ref<const std::string&>())));
  }

  // Yields one match per matching pair, in the order of `plates`: two plates that both fit three
  // entries give six matches, and a plate passed twice is reported twice.
  for (size_t p = 0; p < plates.size(); ++p) {
    const std::string detected = normal_form(py_upper(plates[p]));
    for (size_t e = 0; e < entries.size(); ++e) {
      if (!normal_forms_match(detected, entry_forms[e])) continue;
      Json match = Json::object();
      match["detected_plate"] = plates[p];
      match["watchlist_plate"] = entries[e]["plate"];
      match["label"] = entries[e].contains("label") ? entries[e]["label"] : Json();
      match["watchlist_id"] = entries[e]["id"];
      matches.push_back(std::move(match));
    }
  }
  return matches;
}

std::int64_t AnprDatabase::add_alert(const SqlValue& plate, const SqlValue& label, const SqlValue& detection_id,
                                     const SqlValue& confidence) const {
  Connection conn = connect();
  return conn.insert(
      "INSERT INTO alerts (timestamp, plate, watchlist_label, detection_id, confidence) VALUES (?, ?, ?, ?, ?)",
      {now_timestamp(), plate, label, detection_id, confidence});
}

Json AnprDatabase::get_alerts(std::int64_t limit) const {
  Connection conn = connect();
  // Stored timestamps run from year to fraction of a second, so text order is time order. SQLite
  // takes a negative limit as no limit.
  return conn.query("SELECT * FROM alerts ORDER BY timestamp DESC LIMIT ?", {limit});
}

std::int64_t AnprDatabase::get_alert_count(bool unread_only) const {
  Connection conn = connect();
  Json rows = conn.query(unread_only ? "SELECT COUNT(*) as cnt FROM alerts WHERE is_read = 0"
                                     : "SELECT COUNT(*) as cnt FROM alerts");
  // COUNT gives exactly one row even for an empty table, so the first row exists.
  return rows.at(0).at("cnt").get<std::int64_t>();
}

std::int64_t AnprDatabase::mark_alerts_read() const {
  Connection conn = connect();
  // The condition limits the returned count to alerts that were still unread; a repeated call
  // gives 0 if none came in between.
  return conn.write("UPDATE alerts SET is_read = 1 WHERE is_read = 0");
}

std::vector<std::pair<Json, Json>> AnprDatabase::get_alerts_for_detections(
    const std::vector<SqlValue>& detection_ids) const {
  std::vector<std::pair<Json, Json>> grouped;
  if (detection_ids.empty()) return grouped;
  Connection conn = connect();
  Json rows =
      conn.query("SELECT * FROM alerts WHERE detection_id IN (" + placeholders(detection_ids.size()) + ")", detection_ids);
  // Maps to positions in `grouped`, not references, because growing the vector may move its
  // elements.
  std::map<Json, size_t> index;  // by the stored value, which need not be UTF-8 text
  for (auto& row : rows) {
    Json key = row["detection_id"];
    // Rows with ids 7, 9, 7 give group 7 with two alerts, then group 9 with one. An id without
    // alerts gets no group.
    auto [it, inserted] = index.emplace(key, grouped.size());
    if (inserted) grouped.emplace_back(key, Json::array());
    grouped[it->second].second.push_back(std::move(row));
  }
  return grouped;
}

}  // namespace vt::history

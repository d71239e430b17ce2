/*
 * Answers watch list and alert requests from the history store, fetched anew on each call. Adding
 * and removing entries demand a store and write a log line once the store call has succeeded; the
 * other calls fall back to an empty list or zero. Alerts are also joined with the vehicle data of
 * their detections before they are returned.
 */
#include "server/api/watchlist_records.hpp"

#include <map>

#include "common/py_text.hpp"
#include "common/py_values.hpp"
#include "server/api/history_records.hpp"
#include "server/api/history_store.hpp"
#include "server/core/history_enrichment.hpp"
#include "server/core/http_exception.hpp"
#include "server/core/server_log.hpp"
#include "server/history/plate_match.hpp"

namespace vt::api::records {
namespace {

using vt::server::HttpException;

constexpr std::int64_t kMaxAlerts = 500;

std::shared_ptr<HistoryStore> store_or_503() { return required_store(503); }

std::shared_ptr<HistoryStore> optional_store() { return current_view().store; }

// The vehicle make, model and colour that the alert's detection stored for its plate (the first
// plate when the alert's text is not among them).
void add_vehicle(Json& alert, const Json& detection) {
  const Json vehicles = vt::server::decoded_object(detection.value("mmc_data", Json()));
  const Json per_plate = vehicles.value("per_plate", Json::array());
  const Json plates = vt::server::decoded_list(detection.value("plates", Json()));
  // Plates and per_plate are matched by position: an alert for the second plate takes
  // per_plate[1]. Without a match k stays 0.
  size_t k = 0;
  for (size_t i = 0; i < plates.size(); ++i) {
    if (plates[i] == alert.value("plate", Json())) {
      k = i;
      break;
    }
  }
  // The two lists are stored separately and may differ in length, so the index is checked against
  // per_plate itself.
  if (!per_plate.is_array() || k >= per_plate.size() || !per_plate[k].is_object()) return;
  const Json& p = per_plate[k];
  // Without a make the alert gets none of the three keys; with one, a missing colour or model
  // becomes an empty string.
  if (!vt::json::py_truthy(p.value("mmc_make", Json()))) return;
  alert["mmc_color"] = p.value("mmc_color", Json(""));
  alert["mmc_make"] = p["mmc_make"];
  alert["mmc_model"] = p.value("mmc_model", Json(""));
}

}  // namespace

Json watchlist() {
  auto store = optional_store();
  return store ? store->get_watchlist() : Json::array();
}

Json add_watchlist(const std::string& plate, const std::string& label) {
  auto store = store_or_503();
  // This form serves the check and the reply; the store is handed the plate as sent.
  const std::string stored = vt::py_strip(vt::py_upper(plate));
  if (vt::history::normal_form(stored).empty()) throw HttpException(400, "Plate text is required");
  const std::int64_t id = store->add_watchlist(plate, label);
  vt::server::add_log("Watchlist: added '" + plate + "' [" + label + "]", "info");
  Json reply = Json::object();
  reply["id"] = id;
  reply["plate"] = stored;
  reply["label"] = label;
  return reply;
}

void remove_watchlist(std::int64_t watchlist_id) {
  if (!store_or_503()->remove_watchlist(watchlist_id)) throw HttpException(404, "Watchlist entry not found");
  vt::server::add_log("Watchlist: removed entry #" + std::to_string(watchlist_id), "info");
}

Json alerts(std::int64_t limit) {
  auto store = optional_store();
  if (!store) return Json::array();
  Json rows = store->get_alerts(clamp_limit(limit, kMaxAlerts));
  // Each detection read once, keyed by the stored value itself: a text of another program, which
  // may hold bytes that are not UTF-8, has no JSON text of its own.
  std::map<Json, Json> detections;
  for (Json& alert : rows) {
    const Json id = alert.value("detection_id", Json());
    // A null, zero or empty id links to no detection, so the alert stays without vehicle keys.
    if (!vt::json::py_truthy(id)) continue;
    auto [it, added] = detections.emplace(id, Json());
    // The result is kept even when it is empty, so several alerts sharing one id cost a single
    // store read.
    if (added) it->second = store->get_detection(id);
    if (vt::json::py_truthy(it->second)) add_vehicle(alert, it->second);
  }
  return rows;
}

std::int64_t unread_alert_count() {
  auto store = optional_store();
  return store ? store->get_unread_alert_count() : 0;
}

std::int64_t mark_alerts_read() {
  auto store = optional_store();
  return store ? store->mark_alerts_read() : 0;
}

}  // namespace vt::api::records

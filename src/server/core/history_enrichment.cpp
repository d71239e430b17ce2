#include "server/core/history_enrichment.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/json_column.hpp"
#include "common/number_text.hpp"
#include "common/os_files.hpp"
#include "common/py_args.hpp"
#include "common/py_json.hpp"
#include "common/py_text.hpp"
#include "common/py_values.hpp"
#include "server/core/reply_shaping.hpp"
#include "server/core/server_state.hpp"

namespace py = pybind11;
using vt::json::Json;
using vt::py_args::text;
using vt::py_args::truth;

namespace vt::server {
namespace {

constexpr const char* kUrlPrefix = "/api/images/";
constexpr std::pair<const char*, const char*> kTimes[] = {
    {"processing_time", "processing_sec"}, {"detector_time", "detector_sec"}, {"ocr_time", "ocr_sec"}};

Json url(const std::string& name) { return kUrlPrefix + name; }

// thumbnail_url, full_image_url and crop_urls of a row whose id and thumbnail are given as text
// (nothing where the row has none).
Json image_url_fields(const std::optional<std::string>& id, const std::optional<std::string>& thumbnail,
                      const std::optional<std::string>& results_dir) {
  Json fields = Json::object();
  fields["thumbnail_url"] = thumbnail ? url(*thumbnail) : Json();
  Json full;
  Json crops = Json::array();
  if (id && results_dir) {
    const std::filesystem::path folder = std::filesystem::path(*results_dir) / "images";
    if (path_exists((folder / (*id + "_full.jpg")).string())) full = url(*id + "_full.jpg");
    for (int n = 0;; ++n) {
      const std::string name = *id + "_crop_" + std::to_string(n) + ".jpg";
      if (!path_exists((folder / name).string())) break;
      crops.push_back(url(name));
    }
  }
  fields["full_image_url"] = std::move(full);
  fields["crop_urls"] = std::move(crops);
  return fields;
}

// str() of a stored value, as a file name part.
std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : vt::py_str(value); }

std::optional<std::string> truthy_text(const Json& value) {
  if (!vt::json::py_truthy(value)) return std::nullopt;
  return text_of(value);
}

// A map key for a plate value: equal values give equal keys, whatever bytes a stored text holds
// (a text that is not UTF-8 has no JSON text form).
std::string plate_key(const Json& plate) {
  const std::vector<std::uint8_t> bytes = Json::to_cbor(plate);
  return std::string(bytes.begin(), bytes.end());
}

// The rows' watch-list alerts, one list per row: every distinct plate text is checked once, and
// each row gets the matches of its plates in their order (as a check of that row alone gives).
std::vector<Json> watchlist_alerts(const std::vector<Json>& plate_lists, const WatchlistCheck& check) {
  std::map<std::string, size_t> index;
  Json distinct = Json::array();
  for (const Json& plates : plate_lists)
    for (const Json& plate : plates)
      if (index.emplace(plate_key(plate), distinct.size()).second) distinct.push_back(plate);

  std::vector<Json> matches_of(distinct.size(), Json::array());
  if (!distinct.empty()) {
    for (const Json& match : check(distinct)) {
      const Json& plate = match.at("detected_plate");
      auto it = index.find(plate_key(plate));
      if (it == index.end()) continue;
      Json alert = Json::object();
      alert["plate"] = plate;
      alert["label"] = match.at("label");
      matches_of[it->second].push_back(std::move(alert));
    }
  }

  std::vector<Json> alerts;
  alerts.reserve(plate_lists.size());
  for (const Json& plates : plate_lists) {
    Json row_alerts = Json::array();
    for (const Json& plate : plates)
      for (const Json& alert : matches_of[index.at(plate_key(plate))]) row_alerts.push_back(alert);
    alerts.push_back(std::move(row_alerts));
  }
  return alerts;
}

// The value of stored JSON text, read as the history reads its JSON columns; null for anything
// else or text that does not decode.
Json decoded_text(const Json& value) {
  if (!value.is_string()) return nullptr;
  auto decoded = vt::json::decode_json_column(value.get_ref<const std::string&>());
  return decoded ? std::move(*decoded) : Json();
}

// The plate texts of a row held as a Python mapping: a list as it is, JSON text decoded to a list
// as decoded_list decodes it; anything else none.
Json plate_list(const py::object& row) {
  py::object plates;
  try {
    plates = row.attr("get")("plates");
    if (py::isinstance<py::str>(plates)) return decoded_list(vt::json::from_python(plates));
  } catch (py::error_already_set&) {
    vt::rethrow_if_interrupt();
    return Json::array();
  }
  return py::isinstance<py::list>(plates) ? vt::json::from_python(plates) : Json::array();
}

}  // namespace

Json decoded_list(const Json& value) {
  if (value.is_array()) return value;
  Json decoded = decoded_text(value);
  return decoded.is_array() ? decoded : Json::array();
}

Json decoded_object(const Json& value) {
  if (value.is_object()) return value;
  Json decoded = decoded_text(value);
  return decoded.is_object() ? decoded : Json::object();
}

Json rounded_seconds(const Json& value) {
  if (!vt::json::py_truthy(value)) return 0;
  if (value.is_boolean()) return 1;
  if (value.is_number_float()) return vt::py_round(value.get<double>(), 3);
  // A number as it is, and anything else too: a text that another program stored in a time
  // column is served as stored rather than failing the whole list.
  return value;
}

void enrich_image_urls(const py::object& row) {
  py::object id = row.attr("get")("id");
  if (!truth(id)) id = row.attr("get")("detection_id");
  py::object thumbnail = row.attr("get")("thumbnail_path");
  std::optional<std::string> results_dir;
  py::object folder = state().results_dir;
  if (!folder.is_none()) results_dir = vt::py_args::fspath(folder);
  const Json fields = image_url_fields(truth(id) ? std::optional(text(id)) : std::nullopt,
                                       truth(thumbnail) ? std::optional(text(thumbnail)) : std::nullopt, results_dir);
  for (const auto& [key, value] : fields.items()) row[py::str(key)] = vt::json::to_python(value);

  for (const auto& [time_key, sec_key] : kTimes) {
    if (!row.contains(time_key)) continue;
    py::object value = row[py::str(time_key)];
    row[py::str(sec_key)] = truth(value) ? round_seconds(value) : py::int_(0);
  }
}

void enrich_watchlist_data(const py::object& rows) {
  py::object db = state().db;
  if (db.is_none() || !truth(rows)) return;
  std::vector<py::object> row_objects;
  std::vector<Json> plate_lists;
  for (py::handle handle : rows) {
    row_objects.push_back(py::reinterpret_borrow<py::object>(handle));
    plate_lists.push_back(plate_list(row_objects.back()));
  }
  const auto alerts = watchlist_alerts(plate_lists, [&](const Json& plates) {
    return vt::json::from_python(db.attr("check_watchlist")(vt::json::to_python(plates)));
  });
  for (size_t i = 0; i < row_objects.size(); ++i)
    row_objects[i][py::str("watchlist_alerts")] = vt::json::to_python(alerts[i]);
}

void enrich_image_urls(Json& row, const std::optional<std::string>& results_dir) {
  Json id = row.value("id", Json());
  if (!vt::json::py_truthy(id)) id = row.value("detection_id", Json());
  const Json fields = image_url_fields(truthy_text(id), truthy_text(row.value("thumbnail_path", Json())), results_dir);
  for (const auto& [key, value] : fields.items()) row[key] = value;
  for (const auto& [time_key, sec_key] : kTimes) {
    if (row.contains(time_key)) row[sec_key] = rounded_seconds(row[time_key]);
  }
}

void enrich_watchlist_data(Json& rows, const WatchlistCheck& check_watchlist) {
  if (rows.empty()) return;
  std::vector<Json> plate_lists;
  plate_lists.reserve(rows.size());
  for (const Json& row : rows) plate_lists.push_back(decoded_list(row.value("plates", Json())));
  auto alerts = watchlist_alerts(plate_lists, check_watchlist);
  for (size_t i = 0; i < rows.size(); ++i) rows[i]["watchlist_alerts"] = std::move(alerts[i]);
}

}  // namespace vt::server

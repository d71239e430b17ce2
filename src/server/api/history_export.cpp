/*
 * Turns stored detections into a flat export with one record per plate. Rows are fetched from the
 * store, given their watch-list alerts, then expanded so that each plate is paired with the
 * confidence, box and vehicle data at the same index. The CSV writer works on those expanded
 * records and takes its columns from the first one, so the records passed to it need the same
 * fields in the same order.
 */
#include "server/api/history_export.hpp"

#include "common/py_text.hpp"
#include "common/utf8_check.hpp"
#include "server/api/history_store.hpp"
#include "server/core/history_enrichment.hpp"

namespace vt::api::records {
namespace {

// Stands for "no limit" in the store query, which is given a number in every case.
constexpr std::int64_t kEverything = 999999999;
constexpr const char* kVehicleFields[] = {"mmc_make", "mmc_model", "mmc_color",
                                          "mmc_type", "mmc_plate_nation", "mmc_vehicle_side"};

// Returns a reference into the list or to the fallback, so both must outlive its use. A temporary
// fallback is fine where the result is copied in the same statement.
const Json& item_or(const Json& list, size_t i, const Json& fallback) {
  return list.is_array() && i < list.size() ? list[i] : fallback;
}

// The text a CSV writer writes for a value: texts as they are, null as nothing, anything else as
// Python's str() shows it (reals with at least one digit after the point).
std::string field_text(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return vt::py_str(value);
}

// A box [10, 20, 110, 60] becomes 10|20|110|60, which needs no quoting in the CSV. A value that is
// not a list is written like any other field.
std::string bbox_text(const Json& bbox) {
  if (!bbox.is_array()) return field_text(bbox);
  std::string text;
  for (size_t i = 0; i < bbox.size(); ++i) {
    if (i) text += '|';
    text += field_text(bbox[i]);
  }
  return text;
}

void write_field(std::string& out, const std::string& text) {
  // Inside a quoted field a double quote is doubled: the text a"b,c is written as "a""b,c".
  if (text.find_first_of(",\"\r\n") == std::string::npos) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

Json export_rows(const Json& rows) {
  // Static because item_or hands back references to them: the vehicle reference below is still
  // used after the statement that binds it.
  static const Json kEmptyList = Json::array();
  static const Json kEmptyObject = Json::object();
  Json records = Json::array();
  for (const Json& row : rows) {
    // Decoded once per row, ahead of the plate loop, since all plates of a detection share these
    // values.
    const Json plates = vt::server::decoded_list(row.value("plates", Json()));
    const Json confidences = vt::server::decoded_list(row.value("confidences", Json()));
    const Json bboxes = row.value("bboxes", Json());
    const Json vehicles = vt::server::decoded_object(row.value("mmc_data", Json()));
    const Json per_plate = vehicles.value("per_plate", Json::array());
    const Json alerts = row.value("watchlist_alerts", Json::array());
    const Json processing = vt::server::rounded_seconds(row.value("processing_time", Json()));
    const Json detector = vt::server::rounded_seconds(row.value("detector_time", Json()));
    const Json ocr = vt::server::rounded_seconds(row.value("ocr_time", Json()));
    // The plate list decides the number of records: a detection without plates gives none. With
    // three plates and two confidences, the third record gets confidence 0.
    for (size_t i = 0; i < plates.size(); ++i) {
      const Json& plate = plates[i];
      Json record = Json::object();
      record["detection_id"] = row.value("id", Json());
      record["timestamp"] = row.value("timestamp", Json());
      record["plate"] = plate;
      record["confidence"] = item_or(confidences, i, Json(0));
      record["bbox"] = item_or(bboxes, i, kEmptyList);
      record["processing_sec"] = processing;
      record["detector_sec"] = detector;
      record["ocr_sec"] = ocr;
      const Json& vehicle = item_or(per_plate, i, kEmptyObject);
      for (const char* key : kVehicleFields)
        record[key] = vehicle.is_object() && vehicle.contains(key) ? vehicle[key] : Json("");
      // Stays an empty text when no alert names the plate. The first alert that matches wins, and
      // one without a label gives null, which the CSV shows as an empty field too.
      Json label = "";
      if (alerts.is_array()) {
        for (const Json& alert : alerts) {
          if (alert.is_object() && alert.value("plate", Json()) == plate) {
            label = alert.value("label", Json());
            break;
          }
        }
      }
      record["watchlist_label"] = std::move(label);
      records.push_back(std::move(record));
    }
  }
  return records;
}

std::string export_csv(const Json& records) {
  // With no record to take names from, the header is a fixed short one.
  if (records.empty()) return "detection_id,timestamp,plate,confidence\n";
  std::string out;
  bool first = true;
  for (const auto& [name, value] : records[0].items()) {
    if (!first) out += ',';
    first = false;
    write_field(out, name);
  }
  out += "\r\n";
  for (const Json& record : records) {
    first = true;
    for (const auto& [name, value] : record.items()) {
      if (!first) out += ',';
      first = false;
      // The box is the one column with its own text form, picked by field name.
      write_field(out, name == "bbox" ? bbox_text(value) : field_text(value));
    }
    out += "\r\n";
  }
  // Texts of an older database may hold bytes that are not UTF-8, such as lone surrogates.
  return vt::utf8_clean(out);
}

Json export_history(std::int64_t limit) {
  auto store = required_store(404);
  Json rows = store->get_history(limit <= 0 ? kEverything : limit, 0);
  // Must come before export_rows, which takes the labels from the alerts added here.
  vt::server::enrich_watchlist_data(rows, [&](const Json& plates) { return check_plates(*store, plates); });
  return export_rows(rows);
}

}  // namespace vt::api::records

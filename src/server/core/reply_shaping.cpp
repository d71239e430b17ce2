/*
 * Copies recognition results, read as Python mappings, into keyword arguments for the reply
 * classes. Required values go through item() and optional ones through get(), so a missing key
 * either stops the build or becomes None. The classes are looked up on the server module at every
 * call, so a class replaced there is used from the next reply on.
 */
#include "server/core/reply_shaping.hpp"

#include <string>

#include "common/timestamps.hpp"
#include "server/core/module_values.hpp"

namespace py = pybind11;

namespace vt::server {
namespace {

// Each name serves both as the key read from a plate entry and as the field name passed to
// DetectionResult, so the two sides must agree on it.
constexpr const char* kPlateAttributes[] = {
    "mmc_make",  "mmc_make_conf",  "mmc_model",        "mmc_model_conf",        "mmc_color",
    "mmc_color_conf", "mmc_type",  "mmc_type_conf",    "mmc_plate",             "mmc_plate_conf",
    "mmc_plate_nation", "mmc_plate_nation_conf", "mmc_vehicle_side", "mmc_vehicle_side_conf"};

constexpr const char* kReplyAttributes[] = {"mmc_model_sec",   "mmc_request_sec", "mmc_daily_limit",
                                            "mmc_calls_today", "mmc_request_id",  "mmc_error"};

py::object get(const py::handle& mapping, const char* key) { return mapping.attr("get")(key); }

py::object item(const py::handle& mapping, const char* key) { return mapping[py::str(key)]; }

}  // namespace

// For example, 0.12345 becomes 0.123, while the integer 2 stays 2.
py::object round_seconds(const py::object& value) { return py::module_::import("builtins").attr("round")(value, 3); }

py::object build_response(const py::object& result) {
  py::object detection_result = module().attr("DetectionResult");
  py::list plates;
  for (py::handle entry : item(result, "results")) {
    // A fresh dict for each plate, so no value carries over from the entry before.
    py::dict fields;
    fields["plate_text"] = item(entry, "ocr");
    fields["confidence"] = item(entry, "ocr_conf");
    fields["bbox"] = item(entry, "ltrb");
    fields["detection_confidence"] = item(entry, "ltrb_conf");
    for (const char* key : kPlateAttributes) fields[key] = get(entry, key);
    plates.append(detection_result(**fields));
  }
  py::dict fields;
  fields["success"] = true;
  fields["detection_id"] = get(result, "detection_id");
  fields["timestamp"] = vt::now_timestamp();
  fields["results"] = plates;
  fields["processing_sec"] = round_seconds(item(result, "processing_sec"));
  fields["detector_sec"] = round_seconds(item(result, "detector_sec"));
  fields["ocr_sec"] = round_seconds(item(result, "ocr_sec"));
  for (const char* key : kReplyAttributes) fields[key] = get(result, key);
  return module().attr("ANPRResponse")(**fields);
}

// Passes no detection_id and none of the kReplyAttributes; those fields are left to the record
// class.
py::object error_response(const py::object& error) {
  py::dict fields;
  fields["success"] = false;
  fields["timestamp"] = vt::now_timestamp();
  fields["results"] = py::list();
  fields["processing_sec"] = 0;
  fields["detector_sec"] = 0;
  fields["ocr_sec"] = 0;
  fields["error"] = error;
  return module().attr("ANPRResponse")(**fields);
}

}  // namespace vt::server

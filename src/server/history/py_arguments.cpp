/*
 * Converts Python call arguments into the records, filters and value lists that AnprDatabase
 * takes. Nothing here opens the database, so an argument that cannot be converted raises before a
 * connection exists. The functions work on live Python objects, so the caller must hold the GIL
 * throughout.
 */
#include "server/history/py_arguments.hpp"

#include "common/py_args.hpp"
#include "common/py_json.hpp"
#include "server/history/py_sqlite.hpp"

namespace py = pybind11;

namespace vt::history {

Detection detection_from_python(const py::object& plates, const py::object& confidences, const py::object& bboxes,
                                const py::object& processing_time, const py::object& detector_time,
                                const py::object& ocr_time, const py::object& image_path,
                                const py::object& thumbnail_path, const py::object& success,
                                const py::object& detection_confidences) {
  // Positions in the INSERT of add_detection: timestamp, num_plates, the three JSON columns,
  // then these five.
  Detection d;
  d.plates = json::from_python(plates);
  d.confidences = json::from_python(confidences);
  d.bboxes = json::from_python(bboxes);
  // The numbers are 1-based marker positions: timestamp is 1, num_plates 2 and the JSON columns 3
  // to 5, so this is 6. They must change along with the INSERT's column order.
  d.processing_time = to_sql_value(processing_time, 6);
  d.detector_time = to_sql_value(detector_time, 7);
  d.ocr_time = to_sql_value(ocr_time, 8);
  d.image_path = to_sql_value(image_path, 9);
  d.thumbnail_path = to_sql_value(thumbnail_path, 10);
  d.success = py_args::truth(success);
  d.detection_confidences = json::from_python(detection_confidences);
  return d;
}

SearchFilters search_filters(const char* query_name, const py::object& query, const py::object& date_from,
                             const py::object& date_to, double min_confidence,
                             const std::array<py::object, 6>& attributes, std::int64_t limit, std::int64_t offset) {
  // Order matters: the search pairs attributes with stored JSON keys by index, so index 4,
  // mmc_nation here, is looked up as mmc_plate_nation.
  static constexpr const char* kAttributeNames[] = {"mmc_make", "mmc_model", "mmc_color",
                                                    "mmc_type", "mmc_nation", "mmc_side"};
  // None becomes an empty string, which like_patterns skips, so None and "" both mean no filter.
  auto filter = [](const py::object& value, const char* name) {
    return py_args::optional_str(value, name).value_or(std::string());
  };
  SearchFilters f;
  f.query = filter(query, query_name);
  f.date_from = py_args::optional_str(date_from, "date_from");
  f.date_to = py_args::optional_str(date_to, "date_to");
  f.min_confidence = min_confidence;
  for (size_t i = 0; i < attributes.size(); ++i) f.attributes[i] = filter(attributes[i], kAttributeNames[i]);
  f.limit = limit;
  f.offset = offset;
  return f;
}

std::vector<SqlValue> sql_values(const py::object& values) {
  std::vector<SqlValue> out;
  // None acts as an empty list, for which delete_detections returns 0.
  if (values.is_none()) return out;
  // The position goes up with each element, so every value is converted under its own number in
  // the list.
  int position = marker::kFirst;
  for (py::handle value : values) out.push_back(to_sql_value(value, position++));
  return out;
}

std::vector<std::string> plate_texts(const py::object& plates) {
  std::vector<std::string> out;
  if (plates.is_none()) return out;
  for (py::handle plate : plates) {
    // Raises the error Python gives for calling upper() on a non-string: the integer 5 yields
    // "'int' object has no attribute 'upper'".
    if (!PyUnicode_Check(plate.ptr())) {
      throw py::type_error("'" + std::string(Py_TYPE(plate.ptr())->tp_name) + "' object has no attribute 'upper'");
    }
    // A stored plate read back may hold lone surrogates: it is compared as its bytes.
    out.push_back(std::get<std::string>(to_stored_text_value(plate, marker::kFirst)));
  }
  return out;
}

}  // namespace vt::history

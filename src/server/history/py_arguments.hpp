#pragma once
// The history store's Python arguments as its own values. Include only from pybind11 glue.
//
// A value bound to a statement is converted with the position of its "?" marker in that
// statement, because sqlite3 names the position in the error it raises for a value it cannot
// bind ("Error binding parameter 6: ...").
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "server/history/anpr_database.hpp"

namespace vt::history {

// Marker positions of the statements that take single outside values.
namespace marker {
inline constexpr int kFirst = 1;
inline constexpr int kImagePath = 1, kThumbnailPath = 2, kImagePathsId = 3;  // update_image_paths
inline constexpr int kMmcDataId = 2;                                          // update_mmc_data
inline constexpr int kAlertPlate = 2, kAlertLabel = 3, kAlertDetectionId = 4, kAlertConfidence = 5;
}  // namespace marker

// add_detection's arguments; the JSON columns are taken as Python would encode them.
Detection detection_from_python(const pybind11::object& plates, const pybind11::object& confidences,
                                const pybind11::object& bboxes, const pybind11::object& processing_time,
                                const pybind11::object& detector_time, const pybind11::object& ocr_time,
                                const pybind11::object& image_path, const pybind11::object& thumbnail_path,
                                const pybind11::object& success, const pybind11::object& detection_confidences);

// A search's filters from Python arguments: None and empty texts both mean "no filter"; a text
// argument of another type raises TypeError naming it (`query_name` names the plate-text one).
// `attributes` are mmc_make, mmc_model, mmc_color, mmc_type, mmc_nation and mmc_side in that order.
SearchFilters search_filters(const char* query_name, const pybind11::object& query, const pybind11::object& date_from,
                             const pybind11::object& date_to, double min_confidence,
                             const std::array<pybind11::object, 6>& attributes, std::int64_t limit,
                             std::int64_t offset);

// A list of values bound to consecutive markers from the first (None gives no values).
std::vector<SqlValue> sql_values(const pybind11::object& values);

// Plate texts to compare with the watch list (None gives none), lone surrogates of a stored
// plate as their three-byte forms. Upper-casing is a text operation: any other item raises
// TypeError "'int' object has no attribute 'upper'".
std::vector<std::string> plate_texts(const pybind11::object& plates);

}  // namespace vt::history

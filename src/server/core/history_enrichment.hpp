#pragma once
// Additions to served history rows (DetectionRow mappings, changed in place). Need the GIL.
#include <pybind11/pybind11.h>

namespace vt::server {

// Adds thumbnail_url, full_image_url and crop_urls ("/api/images/" + file name; the full image
// and the crops only when their files exist, crops up to the first missing index) and
// processing_sec, detector_sec, ocr_sec (the _time columns rounded to 3 decimals, None as 0)
// for the _time keys the row has.
void enrich_image_urls(const pybind11::object& row);

// With a history database and rows: watchlist_alerts on every row, one {plate, label} per
// watch-list match of its plates now (plates stored as JSON text are decoded; undecodable text
// gives no plates). A failing watch-list query passes on.
void enrich_watchlist_data(const pybind11::object& rows);

}  // namespace vt::server

#pragma once
// Additions to served history rows (DetectionRow records, changed in place), for rows held as
// Python mappings (the module's _enrich_image_urls and _enrich_watchlist_data, GIL needed) and
// for rows held as JSON records (the record routes, no GIL needed).
//
// Image URLs: thumbnail_url, full_image_url and crop_urls ("/api/images/" + file name; the full
// image and the crops only when their files exist, crops up to the first missing index), then
// processing_sec, detector_sec, ocr_sec (the _time columns rounded to 3 decimals, None as 0) for
// the _time keys the row has.
//
// Watch list: watchlist_alerts on every row, one {plate, label} per watch-list match of its
// plates now. The watch list is read once for all the rows: one check of every distinct plate
// text, whose matches are then handed to each row in the order of its plates.
#include <functional>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "common/json_text.hpp"

namespace vt::server {

void enrich_image_urls(const pybind11::object& row);

// With a history database and rows (plates stored as JSON text are decoded; undecodable text
// gives no plates). A failing watch-list query passes on.
void enrich_watchlist_data(const pybind11::object& rows);

// The same for JSON rows. `results_dir` is the results folder, nothing before start-up set it.
void enrich_image_urls(vt::json::Json& row, const std::optional<std::string>& results_dir);

// `check_watchlist` is the history store's check: WatchlistMatch records for a list of plate
// texts. Rows without plates get an empty list; no rows, no check.
using WatchlistCheck = std::function<vt::json::Json(const vt::json::Json& plates)>;
void enrich_watchlist_data(vt::json::Json& rows, const WatchlistCheck& check_watchlist);

// A row's plate list: a list as it is, JSON text decoded when it holds a list; anything else an
// empty list.
vt::json::Json decoded_list(const vt::json::Json& value);

// Stored vehicle data (mmc_data) as an object: JSON text decoded when it holds an object;
// anything else an empty object.
vt::json::Json decoded_object(const vt::json::Json& value);

// Python's round(value or 0, 3) of a stored time: an integer stays an integer. A value that is
// no number (a text that another program stored) is given back as it is.
vt::json::Json rounded_seconds(const vt::json::Json& value);

}  // namespace vt::server

#pragma once
// The history export (GET /api/history/export/{fmt}): every plate of every exported detection as
// one ExportRow, written as CSV or answered as a JSON list.
//
// ExportRow, fields in this order: detection_id, timestamp, plate, confidence, bbox,
// processing_sec, detector_sec, ocr_sec, mmc_make, mmc_model, mmc_color, mmc_type,
// mmc_plate_nation, mmc_vehicle_side, watchlist_label.
#include <cstdint>
#include <string>

#include "common/json_text.hpp"

namespace vt::api::records {

using Json = vt::json::Json;

// The ExportRows of detection rows that carry their watchlist_alerts (stored JSON text that did
// not decode counts as empty).
Json export_rows(const Json& rows);

// The CSV file: a header of the field names and one line per record, CR LF after each line,
// fields quoted only when they hold a comma, a double quote, CR or LF; bbox written as its
// numbers joined by "|". No records: the single line "detection_id,timestamp,plate,confidence\n".
// Always UTF-8: a lone surrogate becomes U+FFFD, as does any other byte that is not UTF-8.
std::string export_csv(const Json& records);

// The export list of the newest `limit` detections (all of them for 0 or less); 404 "Database
// not initialized" without a history store. Blocking: call it off the event loop, without the GIL.
Json export_history(std::int64_t limit);

}  // namespace vt::api::records

#pragma once
// Statistics and history: what GET /api/stats, /api/stats/chart, /api/history,
// /api/history/search, /api/history/{id} and the two deletions answer, and what the MCP tools
// of the same names return. Each function is blocking (history store, file tests): call it off
// the event loop, without the GIL (it takes the GIL itself where it needs it). Expected failures
// are thrown as the core's HttpException.
#include <cstdint>
#include <vector>

#include "common/json_text.hpp"
#include "server/history/anpr_database.hpp"

namespace vt::api::records {

using Json = vt::json::Json;

// take the maximum when above it, then 1 when below 1
std::int64_t clamp_limit(std::int64_t limit, std::int64_t maximum);

// HistoryStatistics, then uptime and requests_served; {"error": ...} without a history store.
Json statistics();
// {hourly, top_plates, success_rate} of the last `period` hours.
Json chart(std::int64_t period);
// Served rows, newest first: `limit` clamped to 1..1000, `offset` raised to at least 0.
Json history_page(std::int64_t limit, std::int64_t offset);
// The same for a search (limit and offset clamped alike).
Json search(vt::history::SearchFilters filters);
// One served row; 404 "Database not initialized" / "Detection not found".
Json detection(std::int64_t detection_id);
// 404 as above when nothing was deleted.
void delete_detection(std::int64_t detection_id);
// The ids of a batch-delete body: a non-empty JSON array of whole numbers (integers, whole reals,
// texts of whole numbers). 400 "ids must be a non-empty list" when it is none; 400 "ids must be
// whole numbers" for any other element (booleans and fractions included). A body that is no
// object fails as body_member does.
std::vector<std::int64_t> batch_ids(const Json& body);
// The number of rows deleted; 404 "Database not initialized" without a store.
std::int64_t delete_detections(const std::vector<std::int64_t>& ids);
// Raises 404 "Database not initialized" without a history store (checked before a body is read).
void require_store();

}  // namespace vt::api::records

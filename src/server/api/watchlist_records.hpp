#pragma once
// Watch list and alerts: what the /api/watchlist and /api/alerts routes answer and what the MCP
// tools of the same names return. Blocking (history store): call off the event loop, without
// the GIL. Expected failures are thrown as the core's HttpException.
#include <cstdint>
#include <string>

#include "common/json_text.hpp"

namespace vt::api::records {

using Json = vt::json::Json;

// Every entry, newest first; empty without a history store.
Json watchlist();
// Adds an entry and logs it: {id, plate (upper-cased, then stripped), label (as sent)}.
// 503 "Database not initialized"; 400 "Plate text is required" for a plate that is blank or holds
// nothing but blanks and hyphens (it could never match a plate), nothing stored or logged then.
Json add_watchlist(const std::string& plate, const std::string& label);
// Removes an entry and logs it; 503 as above, 404 "Watchlist entry not found".
void remove_watchlist(std::int64_t watchlist_id);
// The newest alerts (`limit` clamped to 1..500), each with mmc_color, mmc_make and mmc_model of
// its plate when its detection stored a make for it.
Json alerts(std::int64_t limit);
// Unread alerts; 0 without a history store.
std::int64_t unread_alert_count();
// Marks every alert read: the number changed; 0 without a history store.
std::int64_t mark_alerts_read();

}  // namespace vt::api::records

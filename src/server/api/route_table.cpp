/*
 * Builds the API's route table once and hands out a reference to it. Each route is written in
 * build() as a compact Entry, whose inputs come from the small Param helpers, and route() expands
 * it into the full Route. The order of the rows is part of the behaviour, because the router takes
 * the first route that fits both path and method.
 */
#include "server/api/route_table.hpp"

#include "server/api/handlers.hpp"

namespace vt::api {
namespace {

namespace h = handlers;

// Marked required with no default: the router does not match an empty segment to a parameter, so a
// matched route has text for it.
Param path(const char* name, Kind kind) { return Param{name, Source::Path, kind, true, nullptr, {}}; }

// The default decides what an absent parameter means: limit of /api/history becomes 100, while
// date_from of the search has a null default and so no value at all.
Param query(const char* name, Kind kind, Json default_value) {
  return Param{name, Source::Query, kind, false, std::move(default_value), {}};
}

// For an input with no sensible fallback: PUT /api/threads has to be given its count.
Param required_query(const char* name, Kind kind) { return Param{name, Source::Query, kind, true, nullptr, {}}; }

// Optional, so an upload may leave out its region and send just the images.
Param form_text(const char* name) { return Param{name, Source::Form, Kind::Text, false, nullptr, {}}; }

Param upload(const char* name) { return Param{name, Source::File, Kind::Text, true, nullptr, {}}; }

// One Param covers the whole batch, since its files share a single field name.
Param uploads(const char* name) { return Param{name, Source::Files, Kind::Text, true, nullptr, {}}; }

// The record is tied in by name alone. Both names used below are listed in kRecordNames, and a new
// one belongs there too.
Param body(const char* name, const char* record) { return Param{name, Source::Body, Kind::Object, true, nullptr, record}; }

// One row of the table, filled by position from the braces in build(). A new member therefore goes
// at the end with a default; placed earlier, it would shift the values of the rows. A row that
// sets raw_request must also spell out its reply option, even when that is AsMade.
struct Entry {
  const char* method;
  const char* path;
  const char* tag;
  std::vector<Param> params;
  Handler handler;
  const char* name;
  ReplyOption reply = ReplyOption::AsMade;
  bool raw_request = false;
};

// Takes the entry by value so that its params can be moved on. Route::in_schema is not set here
// and keeps its default of true, so every row, the dashboard included, is listed in the API
// document.
Route route(Entry e) {
  Route r;
  r.method = e.method;
  r.path = e.path;
  r.tag = e.tag;
  r.params = std::move(e.params);
  r.handler = e.handler;
  r.name = e.name;
  r.reply = e.reply;
  r.raw_request = e.raw_request;
  // Derived from the reply option, so the eight kRecord rows need not name their record; the other
  // routes leave reply_record empty.
  if (e.reply == ReplyOption::RecordNoNulls) r.reply_record = "ANPRResponse";
  return r;
}

constexpr auto kRecord = ReplyOption::RecordNoNulls;

std::vector<Route> build() {
  const Json empty = "";
  // Recognition inputs shared by the routes with and without vehicle attributes.
  const auto file_inputs = [] { return std::vector<Param>{upload("image"), form_text("region")}; };
  // The JSON body is a single input checked against its record, so its members are not declared
  // one by one.
  const auto base64_inputs = [] { return std::vector<Param>{body("data", "Base64ImageRequest")}; };
  // Only the region is declared. The body has no Param, and the rows using this set raw_request so
  // that their handlers can read it.
  const auto binary_inputs = [] { return std::vector<Param>{query("region", Kind::Text, nullptr)}; };
  const auto batch_inputs = [] { return std::vector<Param>{uploads("images"), form_text("region")}; };
  std::vector<Route> routes;
  // Keep fixed paths ahead of parameter paths of the same method and length: GET
  // /api/history/search placed after GET /api/history/{detection_id} would be taken as a detection
  // id. The reference is not const because route() receives each entry by move.
  for (Entry& e : std::vector<Entry>{
           {"GET", "/", "", {}, &h::dashboard, "dashboard", ReplyOption::Html},
           {"GET", "/api/images/{filename}", "Images", {path("filename", Kind::Text)}, &h::serve_image, "serve_image"},
           {"GET", "/api/health", "Health", {query("detailed", Kind::Boolean, false)}, &h::health, "health"},
           {"GET", "/api/regions", "Info", {}, &h::regions, "regions"},
           {"GET", "/api/region", "Info", {}, &h::get_region, "get_region"},
           {"PUT", "/api/region", "Info", {}, &h::set_region, "set_region", ReplyOption::AsMade, true},
           {"PUT", "/api/models", "Info", {}, &h::change_models, "change_models", ReplyOption::AsMade, true},
           {"POST", "/api/anpr", "Detection", file_inputs(), &h::anpr_file, "anpr_file", kRecord, true},
           {"POST", "/api/anpr/base64", "Detection", base64_inputs(), &h::anpr_base64, "anpr_base64", kRecord, true},
           {"POST", "/api/anpr/binary", "Detection", binary_inputs(), &h::anpr_binary, "anpr_binary", kRecord, true},
           {"POST", "/api/anpr/url", "Detection", {}, &h::anpr_url, "anpr_url", kRecord, true},
           {"POST", "/api/anpr/batch", "Detection", batch_inputs(), &h::anpr_batch, "anpr_batch", ReplyOption::AsMade,
            true},
           {"POST", "/api/anpr/mmc", "Detection + MMC", file_inputs(), &h::anpr_mmc_file, "anpr_mmc_file", kRecord,
            true},
           {"POST", "/api/anpr/mmc/base64", "Detection + MMC", base64_inputs(), &h::anpr_mmc_base64,
            "anpr_mmc_base64", kRecord, true},
           {"POST", "/api/anpr/mmc/binary", "Detection + MMC", binary_inputs(), &h::anpr_mmc_binary,
            "anpr_mmc_binary", kRecord, true},
           {"POST", "/api/anpr/mmc/url", "Detection + MMC", {}, &h::anpr_mmc_url, "anpr_mmc_url", kRecord, true},
           {"POST", "/api/anpr/mmc/batch", "Detection + MMC", batch_inputs(), &h::anpr_mmc_batch, "anpr_mmc_batch",
            ReplyOption::AsMade, true},
           {"GET", "/api/stats", "Stats", {}, &h::stats, "stats"},
           {"GET", "/api/stats/chart", "Stats", {query("period", Kind::Integer, 24)}, &h::stats_chart, "stats_chart"},
           {"GET", "/api/history", "Stats", {query("limit", Kind::Integer, 100), query("offset", Kind::Integer, 0)},
            &h::history, "history"},
           {"GET",
            "/api/history/search",
            "Stats",
            {query("q", Kind::Text, empty), query("date_from", Kind::Text, nullptr), query("date_to", Kind::Text, nullptr),
             query("min_confidence", Kind::Number, 0), query("mmc_make", Kind::Text, empty),
             query("mmc_model", Kind::Text, empty), query("mmc_color", Kind::Text, empty),
             query("mmc_type", Kind::Text, empty), query("mmc_nation", Kind::Text, empty),
             query("mmc_side", Kind::Text, empty), query("limit", Kind::Integer, 100), query("offset", Kind::Integer, 0)},
            &h::history_search,
            "history_search"},
           {"GET", "/api/history/export/{fmt}", "Stats", {path("fmt", Kind::Text), query("limit", Kind::Integer, 0)},
            &h::history_export, "history_export"},
           {"GET", "/api/history/{detection_id}", "Stats", {path("detection_id", Kind::Integer)}, &h::history_detail,
            "history_detail"},
           {"DELETE", "/api/history/{detection_id}", "Stats", {path("detection_id", Kind::Integer)}, &h::history_delete,
            "history_delete"},
           {"POST", "/api/history/batch-delete", "Stats", {}, &h::history_batch_delete, "history_batch_delete",
            ReplyOption::AsMade, true},
           {"GET", "/api/watchlist", "Watchlist", {}, &h::watchlist_list, "watchlist_list"},
           {"POST", "/api/watchlist", "Watchlist", {body("item", "WatchlistItem")}, &h::watchlist_add, "watchlist_add"},
           {"DELETE", "/api/watchlist/{watchlist_id}", "Watchlist", {path("watchlist_id", Kind::Integer)},
            &h::watchlist_remove, "watchlist_remove"},
           {"GET", "/api/alerts", "Watchlist", {query("limit", Kind::Integer, 50)}, &h::alerts_list, "alerts_list"},
           {"GET", "/api/alerts/count", "Watchlist", {}, &h::alerts_count, "alerts_count"},
           {"POST", "/api/alerts/read", "Watchlist", {}, &h::alerts_mark_read, "alerts_mark_read"},
           {"GET", "/api/mmc/status", "MMC", {}, &h::mmc_status, "mmc_status"},
           {"PUT", "/api/mmc/backend", "MMC", {}, &h::set_mmc_backend, "set_mmc_backend", ReplyOption::AsMade, true},
           {"GET", "/api/logs", "System", {query("limit", Kind::Integer, 100)}, &h::logs, "logs"},
           {"GET", "/api/events", "System", {}, &h::sse_events, "sse_events", ReplyOption::AsMade, true},
           {"GET", "/api/threads", "System", {}, &h::get_threads, "get_threads"},
           {"PUT", "/api/threads", "System", {required_query("count", Kind::Integer)}, &h::set_threads, "set_threads"},
           {"GET", "/api/health/check", "Health", {}, &h::health_check, "health_check"},
           {"GET", "/api/config", "System", {}, &h::get_config, "get_config"},
       })
    routes.push_back(route(std::move(e)));
  return routes;
}

}  // namespace

const std::vector<Route>& api_routes() {
  // Built on the first call, which the language makes safe between threads. Later calls return the
  // same vector, so references to its routes stay valid until the program exits.
  static const std::vector<Route> routes = build();
  return routes;
}

}  // namespace vt::api

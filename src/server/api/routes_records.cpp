// Records: statistics, history, search, detail, deletion and export.
#include <array>

#include "common/json_text.hpp"
#include "common/timestamps.hpp"
#include "server/api/handlers.hpp"
#include "server/api/history_export.hpp"
#include "server/api/history_records.hpp"
#include "server/api/loop.hpp"
#include "server/api/request_json.hpp"

namespace vt::api::handlers {
namespace {

// A JSON reply of what `work` returns, worked out off the event loop.
template <class F>
Task<Reply> json_from(F work) {
  co_return json_reply(co_await off_loop_result(std::move(work)));
}

const std::string& text_or_empty(const Call& call, std::string_view name) {
  static const std::string empty;
  const std::string* value = call.text(name);
  return value ? *value : empty;
}

std::optional<std::string> optional_text(const Call& call, std::string_view name) {
  const std::string* value = call.text(name);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

// Refuses a query input that converted to its type but that the route cannot take, with the 422
// reply of parameter validation: one record of `type`, `loc`, `msg`, `input`.
[[noreturn]] void refuse_query_input(const Call& call, const char* name, const std::string& why) {
  const std::string* text = call.request().query_param(name);
  Json record = Json::object();
  record["type"] = "value_error";
  record["loc"] = Json::array({"query", name});
  record["msg"] = "Value error, " + why;
  record["input"] = text ? Json(*text) : Json(nullptr);
  record["ctx"] = Json{{"error", Json::object()}};
  throw HttpError(422, Json::array({std::move(record)}));
}

// The search route's text filters, in the order of SearchFilters' positions.
constexpr std::array<const char*, 7> kSearchTextNames{"q",        "mmc_make",   "mmc_model", "mmc_color",
                                                      "mmc_type", "mmc_nation", "mmc_side"};

}  // namespace

Task<Reply> stats(Call&) { return json_from([] { return records::statistics(); }); }

Task<Reply> stats_chart(Call& call) {
  const auto period = call.integer("period");
  // The chart's first hour is `period` hours back on the calendar, which ends at years 1 and 9999.
  if (!vt::hours_ago_in_calendar(period))
    refuse_query_input(call, "period", "the chart would start outside the years 1 to 9999");
  return json_from([period] { return records::chart(period); });
}

Task<Reply> history(Call& call) {
  const auto limit = call.integer("limit");
  const auto offset = call.integer("offset");
  return json_from([=] { return records::history_page(limit, offset); });
}

Task<Reply> history_search(Call& call) {
  vt::history::SearchFilters filters;
  filters.query = text_or_empty(call, "q");
  filters.date_from = optional_text(call, "date_from");
  filters.date_to = optional_text(call, "date_to");
  filters.min_confidence = call.number("min_confidence");
  filters.attributes = {text_or_empty(call, "mmc_make"),   text_or_empty(call, "mmc_model"),
                        text_or_empty(call, "mmc_color"),  text_or_empty(call, "mmc_type"),
                        text_or_empty(call, "mmc_nation"), text_or_empty(call, "mmc_side")};
  filters.limit = call.integer("limit");
  filters.offset = call.integer("offset");
  // SQLite refuses a LIKE pattern beyond its length limit once it compares a row.
  if (const auto position = vt::history::overlong_search_filter(filters))
    refuse_query_input(call, kSearchTextNames.at(*position), "text too long to search for");
  return json_from([filters = std::move(filters)] { return records::search(filters); });
}

Task<Reply> history_export(Call& call) {
  const bool csv = *call.text("fmt") == "csv";
  const auto limit = call.integer("limit");
  Json rows = co_await off_loop_result([limit] { return records::export_history(limit); });
  if (!csv) co_return json_reply(std::move(rows));
  Reply reply;
  reply.media_type = "text/csv";
  reply.set_header("content-disposition", "attachment; filename=anpr_history.csv");
  reply.body = co_await off_loop_result([&rows] { return records::export_csv(rows); });
  co_return reply;
}

Task<Reply> history_detail(Call& call) {
  const auto id = call.integer("detection_id");
  return json_from([id] { return records::detection(id); });
}

Task<Reply> history_delete(Call& call) {
  const auto id = call.integer("detection_id");
  co_await off_loop([id] { records::delete_detection(id); });
  co_return json_reply(Json{{"deleted", true}});
}

Task<Reply> history_batch_delete(Call& call) {
  co_await off_loop([] { records::require_store(); });
  const auto ids = records::batch_ids(co_await request_json(call.request()));
  const auto deleted = co_await off_loop_result([&ids] { return records::delete_detections(ids); });
  co_return json_reply(Json{{"deleted", deleted}});
}

}  // namespace vt::api::handlers

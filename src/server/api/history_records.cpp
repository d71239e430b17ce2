/*
 * Answers the record requests: statistics, chart, history pages, search, single detections and
 * deletion. The reading functions take one view holding the store and the results directory, query
 * the store, and pass detection rows through serve_rows before returning them. Without a store,
 * lists come back empty and statistics carry an error text, while looking up or deleting a
 * detection throws a 404. Ids and limits from a request are checked or clamped here before they
 * reach the store.
 */
#include "server/api/history_records.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "common/errors.hpp"
#include "common/number_text.hpp"
#include "common/py_text.hpp"
#include "common/py_values.hpp"
#include "server/api/history_store.hpp"
#include "server/api/request_json.hpp"
#include "server/core/http_exception.hpp"
#include "server/core/server_state.hpp"

namespace vt::api::records {
namespace {

using vt::server::HttpException;

constexpr std::int64_t kMaxPage = 1000;
constexpr const char* kNoDatabase = "Database not initialized";

std::shared_ptr<HistoryStore> store_or_404() { return required_store(404); }

// Anything that is not a number counts as 0, so null totals do not break the success rate.
double number_of(const Json& value) { return value.is_number() ? value.get<double>() : 0.0; }

// int(text) for a whole number written in decimal: blanks around it, a sign, digits with single
// underscores between them.
std::optional<std::int64_t> whole_number_text(const std::string& text) {
  const std::string t = vt::py_strip(text);
  size_t i = 0;
  bool negative = false;
  // A sign alone, or a text that is empty after stripping, is refused by the next check.
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  if (i == t.size()) return std::nullopt;
  std::uint64_t magnitude = 0;
  bool digit_before = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '_') {
      // An underscore needs a digit on both sides: 1_000 is read as 1000, while _1, 1_ and 1__0
      // are refused.
      if (!digit_before || i + 1 == t.size()) return std::nullopt;
      digit_before = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    // Checked before multiplying, so that the next step cannot wrap whatever the digit: ten times
    // the bound plus 9 still fits in 64 unsigned bits.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    digit_before = true;
  }
  // The negative side reaches one further, to 2^63. Negating in unsigned arithmetic lets
  // -9223372036854775808 through without signed overflow.
  const std::uint64_t limit = negative ? std::uint64_t(1) << 63 : (std::uint64_t(1) << 63) - 1;
  if (magnitude > limit) return std::nullopt;
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_number_integer()) {
    // An unsigned value above the signed maximum would turn negative in the conversion below.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // 3.0 is taken as 3 and 3.5 is refused. The bounds lie just inside the signed 64-bit range
    // (about 9.22e18), which keeps the cast defined.
    if (!std::isfinite(v) || std::trunc(v) != v || v < -9.2e18 || v > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_string()) return whole_number_text(value.get<std::string>());
  return std::nullopt;  // booleans, null, lists, objects, integers beyond 64 bits
}

}  // namespace

// With a maximum of 1000, 5000 becomes 1000, and 0 or a negative limit becomes 1.
std::int64_t clamp_limit(std::int64_t limit, std::int64_t maximum) {
  if (limit > maximum) limit = maximum;
  return limit < 1 ? 1 : limit;
}

Json statistics() {
  auto view = current_view();
  // A missing store is reported inside an ordinary reply here, not as an HTTP error.
  if (!view.store) return Json{{"error", kNoDatabase}};
  Json stats = view.store->get_statistics();
  const auto& state = vt::server::state();
  stats["uptime"] = state.uptime();
  stats["requests_served"] = state.request_count();
  return stats;
}

Json chart(std::int64_t period) {
  auto view = current_view();
  Json reply = Json::object();
  if (!view.store) {
    reply["hourly"] = Json::array();
    reply["top_plates"] = Json::array();
    reply["success_rate"] = 0;
    return reply;
  }
  reply["hourly"] = view.store->get_hourly_stats(period);
  reply["top_plates"] = view.store->get_top_plates(5);
  const Json stats = view.store->get_statistics();
  const double total = number_of(stats.value("total_detections", Json(0)));
  const double successful = number_of(stats.value("successful_detections", Json(0)));
  // Two successes out of three give 66.7. With no detections the rate is a plain 0, which also
  // avoids dividing by zero.
  reply["success_rate"] = total > 0 ? Json(vt::py_round(successful / total * 100, 1)) : Json(0);
  return reply;
}

Json history_page(std::int64_t limit, std::int64_t offset) {
  auto view = current_view();
  if (!view.store) return Json::array();
  // A negative offset starts at the first row.
  Json rows = view.store->get_history(clamp_limit(limit, kMaxPage), offset < 0 ? 0 : offset);
  serve_rows(rows, *view.store, view.results_dir);
  return rows;
}

// The filters are taken by value, so clamping them leaves the caller's copy as it was.
Json search(vt::history::SearchFilters filters) {
  auto view = current_view();
  if (!view.store) return Json::array();
  filters.limit = clamp_limit(filters.limit, kMaxPage);
  if (filters.offset < 0) filters.offset = 0;
  Json rows = view.store->search_plates(filters);
  serve_rows(rows, *view.store, view.results_dir);
  return rows;
}

Json detection(std::int64_t detection_id) {
  auto view = current_view();
  if (!view.store) throw HttpException(404, kNoDatabase);
  Json row = view.store->get_detection(detection_id);
  // An empty result, such as null or an empty object, means that there is no such detection.
  if (!vt::json::py_truthy(row)) throw HttpException(404, "Detection not found");
  // serve_rows works on a list and changes it in place, so the single row is wrapped in one and
  // taken out again.
  Json rows = Json::array({std::move(row)});
  serve_rows(rows, *view.store, view.results_dir);
  return std::move(rows[0]);
}

void delete_detection(std::int64_t detection_id) {
  if (!store_or_404()->delete_detection(detection_id)) throw HttpException(404, "Detection not found");
}

// All or nothing: one bad id rejects the whole list before anything is deleted. Order and
// duplicates are kept, and whole numbers given as text, such as "12", are accepted.
std::vector<std::int64_t> batch_ids(const Json& body) {
  const Json ids = body_member(body, "ids");
  if (!ids.is_array() || ids.empty()) throw HttpException(400, "ids must be a non-empty list");
  std::vector<std::int64_t> out;
  out.reserve(ids.size());
  for (const Json& id : ids) {
    auto value = whole_number(id);
    if (!value) throw HttpException(400, "ids must be whole numbers");
    out.push_back(*value);
  }
  return out;
}

std::int64_t delete_detections(const std::vector<std::int64_t>& ids) { return store_or_404()->delete_detections(ids); }

// Called for its 404 alone; the store pointer is dropped.
void require_store() { store_or_404(); }

}  // namespace vt::api::records

// Watch list and alerts.
#include "server/api/handlers.hpp"
#include "server/api/loop.hpp"
#include "server/api/watchlist_records.hpp"

namespace vt::api::handlers {

// As in the other routes here, the record call runs off the event loop, so a slow one does not
// hold up other requests.
Task<Reply> watchlist_list(Call&) { co_return json_reply(co_await off_loop_result([] { return records::watchlist(); })); }

Task<Reply> watchlist_add(Call& call) {
  const Json& item = call.record("item");
  // The plate is required: a missing or non-text value throws before anything is stored. A missing
  // label becomes empty text.
  const std::string plate = item.at("plate").get<std::string>();
  const std::string label = item.value("label", std::string());
  // The reference captures stay valid because this frame is suspended, not gone, until the result
  // arrives.
  co_return json_reply(co_await off_loop_result([&] { return records::add_watchlist(plate, label); }));
}

Task<Reply> watchlist_remove(Call& call) {
  const auto id = call.integer("watchlist_id");
  co_await off_loop([id] { records::remove_watchlist(id); });
  // Reached only when the removal did not throw.
  co_return json_reply(Json{{"deleted", true}});
}

Task<Reply> alerts_list(Call& call) {
  const auto limit = call.integer("limit");
  co_return json_reply(co_await off_loop_result([limit] { return records::alerts(limit); }));
}

Task<Reply> alerts_count(Call&) {
  const auto count = co_await off_loop_result([] { return records::unread_alert_count(); });
  co_return json_reply(Json{{"count", count}});
}

Task<Reply> alerts_mark_read(Call&) {
  // The reply passes on the value the record call returns for this update.
  const auto marked = co_await off_loop_result([] { return records::mark_alerts_read(); });
  co_return json_reply(Json{{"marked", marked}});
}

}  // namespace vt::api::handlers

#pragma once
// The history store as the record routes and the MCP tools use it: the server state's `db`.
//
// The database that start-up opens (the history module's ANPRDatabase itself) is called
// natively, without the GIL; any other object (a subclass, a stand-in) through its Python
// methods, the GIL taken for each call. Calls block: make them off the event loop.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json_text.hpp"
#include "server/history/anpr_database.hpp"

namespace vt::api {

using Json = vt::json::Json;

class HistoryStore {
 public:
  virtual ~HistoryStore() = default;

  virtual Json get_statistics() = 0;
  virtual Json get_hourly_stats(std::int64_t hours) = 0;
  virtual Json get_top_plates(std::int64_t limit) = 0;
  virtual Json get_history(std::int64_t limit, std::int64_t offset) = 0;
  virtual Json search_plates(const vt::history::SearchFilters& filters) = 0;
  // The detection row, or null when there is none. `id` is an integer, real or text.
  virtual Json get_detection(const Json& id) = 0;
  virtual bool delete_detection(std::int64_t id) = 0;
  virtual std::int64_t delete_detections(const std::vector<std::int64_t>& ids) = 0;

  virtual Json get_watchlist() = 0;
  virtual std::int64_t add_watchlist(const std::string& plate, const std::string& label) = 0;
  virtual bool remove_watchlist(std::int64_t id) = 0;
  // WatchlistMatch records of a list of plate texts.
  virtual Json check_watchlist(const Json& plates) = 0;
  virtual Json get_alerts(std::int64_t limit) = 0;
  virtual std::int64_t get_unread_alert_count() = 0;
  virtual std::int64_t mark_alerts_read() = 0;
};

// The store behind state.db, or null while it is None. Needs the GIL.
std::shared_ptr<HistoryStore> history_store();

// The results folder (state.results_dir) as a path, or nothing while it is not set. Needs the GIL.
std::optional<std::string> results_folder();

// Both, read together; takes the GIL itself.
struct StoreView {
  std::shared_ptr<HistoryStore> store;
  std::optional<std::string> results_dir;
};
StoreView current_view();

// The store, taking the GIL itself; the core's HttpException(status, "Database not initialized")
// while there is none.
std::shared_ptr<HistoryStore> required_store(int status);

// The store's watch-list check of served rows' plates. The watch list holds texts: a plate that
// another program stored as another value (a number, say) is compared as the text that the CSV
// export shows for it, and its matches name the plate as stored.
Json check_plates(HistoryStore& store, const Json& plates);

// Served history rows: image URLs and rounded times on each row, then the watch-list alerts of
// all of them from one check of the watch list. Blocking (file tests and the store).
void serve_rows(Json& rows, HistoryStore& store, const std::optional<std::string>& results_dir);

}  // namespace vt::api

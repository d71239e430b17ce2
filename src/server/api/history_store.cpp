/*
 * Puts one of two adapters in front of the server state's database object, so that routes and
 * tools make the same history calls whichever kind of object it is. history_store() chooses the
 * adapter from the object's exact type each time it is called, and current_view() and
 * required_store() wrap that choice with the GIL. Both adapters hold their own reference to the
 * database, so a store already handed out keeps working on the same object when the state's db
 * changes. Rows read through a store then pass through serve_rows, which comes back to the store
 * through check_plates for the watch list.
 */
#include "server/api/history_store.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/gil_acquire.hpp"
#include "common/py_args.hpp"
#include "common/py_json.hpp"
#include "common/py_text.hpp"
#include "common/py_values.hpp"
#include "server/core/history_enrichment.hpp"
#include "server/core/http_exception.hpp"
#include "server/core/server_state.hpp"

namespace py = pybind11;

namespace vt::api {
namespace {

using vt::history::AnprDatabase;
using vt::history::SqlValue;

// A plate as text: a text as it is, null as nothing, any other value as Python's str() shows it
// (as the CSV export writes it).
std::string plate_text(const Json& plate) {
  if (plate.is_string()) return plate.get<std::string>();
  return plate.is_null() ? std::string() : vt::py_str(plate);
}

// Keeps the id's own kind: 7 is bound as an integer, 7.5 as a real and "7" as text. Null,
// booleans, arrays and objects all end as a value-initialised SqlValue rather than as an error.
SqlValue sql_value(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return value.get<double>();
  if (value.is_string()) return value.get<std::string>();
  return {};
}

class NativeStore final : public HistoryStore {
 public:
  explicit NativeStore(std::shared_ptr<AnprDatabase> db) : db_(std::move(db)) {}

  Json get_statistics() override { return db_->get_statistics(); }
  Json get_hourly_stats(std::int64_t hours) override { return db_->get_hourly_stats(hours); }
  Json get_top_plates(std::int64_t limit) override { return db_->get_top_plates(limit); }
  Json get_history(std::int64_t limit, std::int64_t offset) override {
    return db_->get_history(limit, offset, std::nullopt, std::nullopt);
  }
  Json search_plates(const vt::history::SearchFilters& filters) override { return db_->search_plates(filters); }
  Json get_detection(const Json& id) override { return db_->get_detection(sql_value(id)); }
  bool delete_detection(std::int64_t id) override { return db_->delete_detection(id); }
  std::int64_t delete_detections(const std::vector<std::int64_t>& ids) override {
    return db_->delete_detections(std::vector<SqlValue>(ids.begin(), ids.end()));
  }
  Json get_watchlist() override { return db_->get_watchlist(); }
  std::int64_t add_watchlist(const std::string& plate, const std::string& label) override {
    return db_->add_watchlist(plate, label);
  }
  bool remove_watchlist(std::int64_t id) override { return db_->remove_watchlist(id); }
  // The plates are collected before the database is called, so a single one that is no text fails
  // the whole check. The message is what Python says when upper() is called on such a value, for
  // 123 "'int' object has no attribute 'upper'". check_plates turns plates into texts first and so
  // does not run into it.
  Json check_watchlist(const Json& plates) override {
    std::vector<std::string> texts;
    for (const Json& plate : plates) {
      if (!plate.is_string())
        vt::raise(vt::ErrorKind::Type, std::string("'") + vt::json::python_type_name(plate) + "' object has no attribute 'upper'");
      texts.push_back(plate.get<std::string>());
    }
    return db_->check_watchlist(texts);
  }
  Json get_alerts(std::int64_t limit) override { return db_->get_alerts(limit); }
  std::int64_t get_unread_alert_count() override { return db_->get_alert_count(true); }
  std::int64_t mark_alerts_read() override { return db_->mark_alerts_read(); }

 private:
  std::shared_ptr<AnprDatabase> db_;
};

// Any other object: its methods called by name, as Python code would call them. Arguments are
// made into Python objects only once the GIL is held.
class PythonStore final : public HistoryStore {
 public:
  explicit PythonStore(py::object db) : db_(new py::object(std::move(db))) {}
  // The reference is dropped by hand because a plain py::object member would be destroyed after
  // this body, when gil has already been let go, and a Python reference count must not change
  // without the GIL.
  ~PythonStore() override {
    vt::GilAcquire gil;
    delete db_;
  }

  Json get_statistics() override {
    // In each of these methods the GIL guard is declared first and so destroyed last: the Python
    // temporaries of the call are released, and the answer is turned into a plain value, while the
    // GIL is still held.
    vt::GilAcquire gil;
    return result(method("get_statistics")());
  }
  Json get_hourly_stats(std::int64_t hours) override {
    vt::GilAcquire gil;
    // Arguments given through py::arg go by keyword, so their names are part of what the Python
    // object must offer: its parameter has to be called hours, whatever its position.
    return result(method("get_hourly_stats")(py::arg("hours") = hours));
  }
  Json get_top_plates(std::int64_t limit) override {
    vt::GilAcquire gil;
    return result(method("get_top_plates")(py::arg("limit") = limit));
  }
  Json get_history(std::int64_t limit, std::int64_t offset) override {
    vt::GilAcquire gil;
    return result(method("get_history")(py::arg("limit") = limit, py::arg("offset") = offset));
  }
  Json search_plates(const vt::history::SearchFilters& f) override {
    vt::GilAcquire gil;
    const auto& a = f.attributes;
    // An absent date reaches Python as None, which keeps it distinct from a date given as an empty
    // text.
    auto optional = [](const std::optional<std::string>& text) -> py::object {
      return text ? py::object(py::str(*text)) : py::object(py::none());
    };
    // The attributes are matched by position: make, model, color, type, nation, side. Whoever
    // fills the filters must keep this order, since nothing here would notice two of them
    // exchanged.
    return result(method("search_plates")(
        py::arg("query") = f.query, py::arg("date_from") = optional(f.date_from),
        py::arg("date_to") = optional(f.date_to), py::arg("min_confidence") = f.min_confidence,
        py::arg("mmc_make") = a[0], py::arg("mmc_model") = a[1], py::arg("mmc_color") = a[2],
        py::arg("mmc_type") = a[3], py::arg("mmc_nation") = a[4], py::arg("mmc_side") = a[5],
        py::arg("limit") = f.limit, py::arg("offset") = f.offset));
  }
  Json get_detection(const Json& id) override {
    vt::GilAcquire gil;
    return result(method("get_detection")(vt::json::to_python(id)));
  }
  bool delete_detection(std::int64_t id) override {
    vt::GilAcquire gil;
    return vt::py_args::truth(method("delete_detection")(id));
  }
  std::int64_t delete_detections(const std::vector<std::int64_t>& ids) override {
    vt::GilAcquire gil;
    py::list list;
    for (auto id : ids) list.append(id);
    return integer(method("delete_detections")(list));
  }
  Json get_watchlist() override {
    vt::GilAcquire gil;
    return result(method("get_watchlist")());
  }
  std::int64_t add_watchlist(const std::string& plate, const std::string& label) override {
    vt::GilAcquire gil;
    return integer(method("add_watchlist")(plate, label));
  }
  bool remove_watchlist(std::int64_t id) override {
    vt::GilAcquire gil;
    return vt::py_args::truth(method("remove_watchlist")(id));
  }
  Json check_watchlist(const Json& plates) override {
    vt::GilAcquire gil;
    return result(method("check_watchlist")(vt::json::to_python(plates)));
  }
  Json get_alerts(std::int64_t limit) override {
    vt::GilAcquire gil;
    return result(method("get_alerts")(py::arg("limit") = limit));
  }
  std::int64_t get_unread_alert_count() override {
    vt::GilAcquire gil;
    return integer(method("get_alert_count")(py::arg("unread_only") = true));
  }
  std::int64_t mark_alerts_read() override {
    vt::GilAcquire gil;
    return integer(method("mark_alerts_read")());
  }

 private:
  // Looked up anew at each call, so an object that lacks a method raises AttributeError only when
  // that method is needed, not when the store is made.
  py::object method(const char* name) const { return db_->attr(name); }
  static Json result(const py::object& value) { return vt::json::from_python(value); }
  // Converts as Python's int() does: True gives 1 and "5" gives 5. None raises, and so does a
  // number that does not fit 64 bits.
  static std::int64_t integer(const py::object& value) { return py::int_(value).cast<std::int64_t>(); }

  py::object* db_;  // released with the GIL held, whichever thread drops the store
};

}  // namespace

std::shared_ptr<HistoryStore> history_store() {
  py::object db = vt::server::state().db;
  if (db.is_none()) return nullptr;
  py::object native = py::module_::import("vantrel_anpr.vantrel_anpr_server_db").attr("ANPRDatabase");
  // The type must be exactly this one, not merely derived from it: a subclass may override methods
  // in Python, and native calls would pass them by.
  if (py::type::of(db).is(native)) {
    try {
      return std::make_shared<NativeStore>(db.cast<std::shared_ptr<AnprDatabase>>());
    } catch (const py::cast_error&) {
      // A module built apart from this one: its objects are reached through Python.
    }
  }
  // A failed cast leaves db untouched, so it can still be moved from here.
  return std::make_shared<PythonStore>(std::move(db));
}

std::optional<std::string> results_folder() {
  py::object folder = vt::server::state().results_dir;
  if (folder.is_none()) return std::nullopt;
  std::string path = vt::py_args::fspath(folder);
  // An empty path counts as not set, which leaves callers one case to test.
  if (path.empty()) return std::nullopt;
  return path;
}

// A missing store comes back as null here, not as an exception as from required_store, so callers
// must test it.
StoreView current_view() {
  vt::GilAcquire gil;
  return {history_store(), results_folder()};
}

std::shared_ptr<HistoryStore> required_store(int status) {
  // The inner block gives the GIL back before the caller goes on. The store may then be used and
  // dropped without it, as the adapters take it where they need it.
  std::shared_ptr<HistoryStore> store;
  {
    vt::GilAcquire gil;
    store = history_store();
  }
  if (!store) throw vt::server::HttpException(status, "Database not initialized");
  return store;
}

Json check_plates(HistoryStore& store, const Json& plates) {
  const bool all_texts = std::all_of(plates.begin(), plates.end(), [](const Json& plate) { return plate.is_string(); });
  // Taken for an empty list too. Repeated texts are passed on as they are; only the path below
  // removes duplicates.
  if (all_texts) return store.check_watchlist(plates);
  // Each distinct text is checked once; its matches go to every plate that reads as it.
  std::map<std::string, std::vector<const Json*>> plates_of;
  // For the plates 123, "123" and null, texts becomes "123" and "", and the entry of "123" holds
  // two plates. The map keeps pointers into plates, which must stay unchanged until the matches
  // are given out.
  Json texts = Json::array();
  for (const Json& plate : plates) {
    std::string text = plate_text(plate);
    auto [it, added] = plates_of.try_emplace(text);
    // try_emplace has copied the text as its key, so moving it away here leaves the map intact.
    if (added) texts.push_back(std::move(text));
    it->second.push_back(&plate);
  }
  Json matches = Json::array();
  for (Json& match : store.check_watchlist(texts)) {
    const auto detected = match.find("detected_plate");
    const auto it = detected != match.end() && detected->is_string() ? plates_of.find(detected->get<std::string>())
                                                                    : plates_of.end();
    // A match whose detected_plate is missing, is no text or is none of the texts asked for is
    // passed on unchanged rather than lost.
    if (it == plates_of.end()) {
      matches.push_back(std::move(match));
      continue;
    }
    // One match for "123" thus becomes two, naming 123 and "123". push_back copies the record, so
    // the same one can be rewritten for the next plate.
    for (const Json* plate : it->second) {
      match["detected_plate"] = *plate;
      matches.push_back(match);
    }
  }
  return matches;
}

// Changes the rows in place. The lambda refers to the store without owning it, so the caller must
// keep the store alive during the call.
void serve_rows(Json& rows, HistoryStore& store, const std::optional<std::string>& results_dir) {
  for (Json& row : rows) vt::server::enrich_image_urls(row, results_dir);
  vt::server::enrich_watchlist_data(rows, [&](const Json& plates) { return check_plates(store, plates); });
}

}  // namespace vt::api

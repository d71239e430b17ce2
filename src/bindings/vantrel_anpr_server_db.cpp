// vantrel_anpr.vantrel_anpr_server_db: the history database class ANPRDatabase.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/gil_release.hpp"
#include "common/interpreter_exit.hpp"
#include "common/py_args.hpp"
#include "common/py_errors.hpp"
#include "common/py_json.hpp"
#include "server/history/anpr_database.hpp"
#include "server/history/py_arguments.hpp"
#include "server/history/py_sqlite.hpp"

namespace py = pybind11;
namespace hist = vt::history;

namespace {

using Db = hist::AnprDatabase;
using py::arg;
using vt::without_gil;
using vt::py_args::optional_str;
using vt::py_args::truth;

// Turns one Python value into a C++ value that can be used without the GIL. Calls with a single
// value keep the default position; update_image_paths, update_mmc_data and add_alert pass a marker
// for each value instead.
hist::SqlValue sql(py::handle value, int position = hist::marker::kFirst) { return hist::to_sql_value(value, position); }

// Creates Python objects, so it needs the GIL. That is why it wraps the result of without_gil
// below and doesn't stand inside the lambda.
py::object records(const vt::json::Json& value) { return vt::json::to_python(value); }

}  // namespace

// The methods that query or change the database follow one pattern: convert the arguments with the
// GIL held, run the C++ call without it, convert the result with the GIL held again. A long query
// then leaves other Python threads running. A new method should keep these steps apart, since a
// Python object touched in the middle step can corrupt the interpreter.
PYBIND11_MODULE(vantrel_anpr_server_db, m) {
  vt::register_error_translator();
  vt::register_exit_hook();
  // pybind11 tries exception translators from the last registered to the first, so the order of
  // these calls matters: a translator registered later sees an error earlier.
  hist::register_sqlite_error_translator();
  m.doc() = "History database of detections, watch list and alerts.";

  // The shared_ptr holder matches the make_shared in the constructor and lets C++ code share
  // ownership of a database with Python.
  py::class_<Db, std::shared_ptr<Db>>(m, "ANPRDatabase")
      .def(py::init([](const py::object& db_path) {
             // The path is copied into a C++ string first, because the constructor runs without
             // the GIL.
             std::string path = vt::py_args::fspath(db_path);
             return without_gil([&] { return std::make_shared<Db>(path); });
           }),
           arg("db_path"))
      .def_property_readonly("db_path",
                             [](const Db& db) { return py::module_::import("pathlib").attr("Path")(db.db_path()); })
      .def("_get_conn",
           [](const Db& db) {
             // This connection belongs to Python's sqlite3 module and is separate from what the
             // C++ class uses. Each call opens a new one, and the object keeps no reference to it,
             // so the caller has to close it.
             py::object sqlite3 = py::module_::import("sqlite3");
             // The constant counts milliseconds and sqlite3 expects seconds. Dividing by 1000.0
             // keeps the fraction: 2500 would give 2.5, where whole-number division would give 2.
             py::object conn = sqlite3.attr("connect")(db.db_path(), py::arg("timeout") = hist::kBusyTimeoutMs / 1000.0);
             // Row lets a caller read columns by name as well as by index, and dict() accepts it,
             // which _row_to_dict relies on.
             conn.attr("row_factory") = sqlite3.attr("Row");
             return conn;
           })
      .def("_init_schema", [](const Db& db) { without_gil([&] { db.init_schema(); }); })
      .def_static("_row_to_dict",
                  [](const py::object& row) {
                    // dict() takes a sqlite3.Row, because a Row has keys(), and a plain mapping
                    // just as well. A bare tuple of column values raises an error here, since it
                    // carries no column names.
                    py::dict mapping(py::module_::import("builtins").attr("dict")(row));
                    // The C++ function works on a JSON record, so the row goes there and back. The
                    // result is a new object, and the caller's row stays unchanged.
                    return records(Db::row_to_dict(vt::json::from_python(mapping)));
                  },
                  arg("row"))
      .def(
          "add_detection",
          [](const Db& db, const py::object& plates, const py::object& confidences, const py::object& bboxes,
             const py::object& processing_time, const py::object& detector_time, const py::object& ocr_time,
             const py::object& image_path, const py::object& thumbnail_path, const py::object& success,
             const py::object& detection_confidences) {
            // All ten arguments are gathered into one C++ record while the GIL is held. The order
            // must match detection_from_python: these are all plain objects, so the compiler
            // wouldn't notice two of them swapped.
            auto d = hist::detection_from_python(plates, confidences, bboxes, processing_time, detector_time,
                                                 ocr_time, image_path, thumbnail_path, success, detection_confidences);
            // The result is a C++ value, which pybind11 converts after the lambda returns and the
            // lock is back.
            return without_gil([&] { return db.add_detection(d); });
          },
          arg("plates"), arg("confidences"), arg("bboxes"), arg("processing_time"), arg("detector_time"),
          arg("ocr_time"), arg("image_path") = py::none(), arg("thumbnail_path") = py::none(),
          arg("success") = true, arg("detection_confidences") = py::none())
      .def(
          "get_history",
          [](const Db& db, std::int64_t limit, std::int64_t offset, const py::object& date_from,
             const py::object& date_to) {
            // limit and offset are whole numbers by signature, so pybind11 refuses a text or 2.5
            // before the body runs. The dates come as objects and are converted here, with the
            // argument's name passed along.
            auto from = optional_str(date_from, "date_from");
            auto to = optional_str(date_to, "date_to");
            return records(without_gil([&] { return db.get_history(limit, offset, from, to); }));
          },
          arg("limit") = 100, arg("offset") = 0, arg("date_from") = py::none(), arg("date_to") = py::none())
      .def(
          "get_detection",
          [](const Db& db, const py::object& id) {
            // The id is accepted as any object and converted by to_sql_value, so unlike limit
            // above it isn't bound to a C++ integer by the signature.
            auto value = sql(id);
            return records(without_gil([&] { return db.get_detection(value); }));
          },
          arg("detection_id"))
      .def(
          "delete_detection",
          [](const Db& db, const py::object& id) {
            // Converted as in get_detection, so the same id value means the same row in both
            // calls.
            auto value = sql(id);
            return without_gil([&] { return db.delete_detection(value); });
          },
          arg("detection_id"))
      .def(
          "delete_detections",
          [](const Db& db, const py::object& ids) {
            // The ids are read into C++ values before the lock is released, so a list that another
            // thread changes meanwhile doesn't affect which rows are deleted.
            auto values = hist::sql_values(ids);
            return without_gil([&] { return db.delete_detections(values); });
          },
          arg("ids"))
      .def(
          "update_image_paths",
          [](const Db& db, const py::object& id, const py::object& image_path, const py::object& thumbnail_path) {
            // Each value carries its own marker, which must stay with its argument. Conversion
            // runs in the order id, image, thumbnail, and the first that fails ends the call
            // before the database is touched.
            auto key = sql(id, hist::marker::kImagePathsId);
            auto image = sql(image_path, hist::marker::kImagePath);
            auto thumb = sql(thumbnail_path, hist::marker::kThumbnailPath);
            without_gil([&] { db.update_image_paths(key, image, thumb); });
          },
          arg("detection_id"), arg("image_path"), arg("thumbnail_path"))
      .def(
          "update_mmc_data",
          [](const Db& db, const py::object& id, const py::object& mmc_data) {
            // The id is converted before the data, so if both are unacceptable the error is about
            // the id.
            auto key = sql(id, hist::marker::kMmcDataId);
            // The attribute data becomes a C++ record here; later changes to the caller's dict
            // don't reach the stored row.
            auto data = vt::json::from_python(mmc_data);
            without_gil([&] { db.update_mmc_data(key, data); });
          },
          arg("detection_id"), arg("mmc_data"))
      .def(
          "cleanup_old",
          [](const Db& db, const py::object& max_entries) {
            // Taken as an SQL value like an id, not as a C++ integer like the limits of the
            // listing calls, so to_sql_value decides what is accepted.
            auto value = sql(max_entries);
            without_gil([&] { db.cleanup_old(value); });
          },
          arg("max_entries") = 1000)
      .def(
          "search_plates",
          [](const Db& db, const py::object& query, const py::object& date_from, const py::object& date_to,
             double min_confidence, const py::object& mmc_make, const py::object& mmc_model,
             const py::object& mmc_color, const py::object& mmc_type, const py::object& mmc_nation,
             const py::object& mmc_side, std::int64_t limit, std::int64_t offset) {
            // The six attribute filters are matched by position: make, model, color, type, nation,
            // side. They share one type, so a swapped pair would compile and search the wrong
            // column. The text "query" goes in next to the value as its argument name.
            const auto f = hist::search_filters("query", query, date_from, date_to, min_confidence,
                                                {mmc_make, mmc_model, mmc_color, mmc_type, mmc_nation, mmc_side},
                                                limit, offset);
            // f holds the converted filters, so the search reads no Python object while the lock
            // is released.
            return records(without_gil([&] { return db.search_plates(f); }));
          },
          arg("query") = "", arg("date_from") = py::none(), arg("date_to") = py::none(), arg("min_confidence") = 0,
          arg("mmc_make") = "", arg("mmc_model") = "", arg("mmc_color") = "", arg("mmc_type") = "",
          arg("mmc_nation") = "", arg("mmc_side") = "", arg("limit") = 100, arg("offset") = 0)
      .def("get_statistics", [](const Db& db) { return records(without_gil([&] { return db.get_statistics(); })); })
      .def(
          "get_hourly_stats",
          [](const Db& db, std::int64_t hours) { return records(without_gil([&] { return db.get_hourly_stats(hours); })); },
          arg("hours") = 24)
      .def(
          "get_top_plates",
          [](const Db& db, std::int64_t limit) { return records(without_gil([&] { return db.get_top_plates(limit); })); },
          arg("limit") = 5)
      .def("get_watchlist", [](const Db& db) { return records(without_gil([&] { return db.get_watchlist(); })); })
      .def(
          "add_watchlist",
          [](const Db& db, const std::string& plate, const std::string& label) {
            // Both arguments are C++ strings already, so they can be used without the GIL. None
            // for plate or label raises a TypeError before this line; leave label out to get the
            // empty default.
            return without_gil([&] { return db.add_watchlist(plate, label); });
          },
          arg("plate"), arg("label") = "")
      .def(
          "remove_watchlist",
          [](const Db& db, const py::object& id) {
            // This is the id of the watch list entry, not the plate text that add_watchlist takes.
            auto value = sql(id);
            return without_gil([&] { return db.remove_watchlist(value); });
          },
          arg("watchlist_id"))
      .def(
          "check_watchlist",
          [](const Db& db, const py::object& plates) {
            // The plates are turned into C++ texts under the GIL, and the whole list is checked in
            // one database call.
            auto texts = hist::plate_texts(plates);
            return records(without_gil([&] { return db.check_watchlist(texts); }));
          },
          arg("plates"))
      .def(
          "add_alert",
          [](const Db& db, const py::object& plate, const py::object& label, const py::object& detection_id,
             const py::object& confidence) {
            // The conversions run in the order plate, label, detection id, confidence, so with
            // several bad values the first of these is the one reported. No alert is added unless
            // all four convert.
            auto p = sql(plate, hist::marker::kAlertPlate);
            auto l = hist::to_stored_text_value(label, hist::marker::kAlertLabel);  // as check_watchlist gave it
            // Takes a detection's id as an SQL value, in the same way as get_detection does.
            auto d = sql(detection_id, hist::marker::kAlertDetectionId);
            auto c = sql(confidence, hist::marker::kAlertConfidence);
            return without_gil([&] { return db.add_alert(p, l, d, c); });
          },
          arg("plate"), arg("label"), arg("detection_id"), arg("confidence"))
      .def(
          "get_alerts",
          [](const Db& db, std::int64_t limit) { return records(without_gil([&] { return db.get_alerts(limit); })); },
          arg("limit") = 50)
      .def(
          "get_alert_count",
          [](const Db& db, const py::object& unread_only) {
            // The flag is read by Python truth, so 0 or None counts as False. It becomes a C++
            // bool before the lock is released.
            bool unread = truth(unread_only);
            return without_gil([&] { return db.get_alert_count(unread); });
          },
          arg("unread_only") = true)
      .def("mark_alerts_read", [](const Db& db) { return without_gil([&] { return db.mark_alerts_read(); }); })
      .def(
          "get_alerts_for_detections",
          [](const Db& db, const py::object& detection_ids) {
            // The ids are read once, up front, so a generator works here but is used up
            // afterwards.
            auto ids = hist::sql_values(detection_ids);
            // One call fetches the alerts of all the given ids, which saves a caller from asking
            // once for each detection.
            auto grouped = without_gil([&] { return db.get_alerts_for_detections(ids); });
            py::dict out;
            // The dict is built by hand because a JSON object allows text keys only. Converting
            // each key by itself keeps its type: the id 7 stays the number 7 and doesn't become
            // "7", so a caller can look up the alerts with the id it has.
            for (const auto& [key, rows] : grouped) out[records(key)] = records(rows);
            return out;
          },
          arg("detection_ids"));
}

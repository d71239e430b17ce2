// vantrel_anpr.vantrel_anpr_server_db: the history database class ANPRDatabase.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/py_args.hpp"
#include "common/py_errors.hpp"
#include "common/py_json.hpp"
#include "server/history/anpr_database.hpp"
#include "server/history/py_sqlite.hpp"

namespace py = pybind11;
namespace hist = vt::history;

namespace {

using Db = hist::AnprDatabase;
using py::arg;

// Runs `work` with the GIL released; SQLite work touches no Python object.
template <typename F>
auto unlocked(F&& work) {
  py::gil_scoped_release release;
  return work();
}

hist::SqlValue sql(py::handle value, int position = 1) { return hist::to_sql_value(value, position); }

std::vector<hist::SqlValue> sql_list(const py::object& values) {
  std::vector<hist::SqlValue> out;
  if (values.is_none()) return out;
  int position = 1;
  for (py::handle value : values) out.push_back(sql(value, position++));
  return out;
}

using vt::py_args::optional_str;
using vt::py_args::truth;

// A search filter: None and empty text both mean "no filter".
std::string filter_text(const py::object& value, const char* name) {
  return optional_str(value, name).value_or(std::string());
}

std::vector<std::string> plate_texts(const py::object& plates) {
  std::vector<std::string> out;
  if (plates.is_none()) return out;
  for (py::handle plate : plates) {
    if (!PyUnicode_Check(plate.ptr())) {
      throw py::type_error("'" + std::string(Py_TYPE(plate.ptr())->tp_name) + "' object has no attribute 'upper'");
    }
    out.push_back(plate.cast<std::string>());
  }
  return out;
}

py::object records(const vt::json::Json& value) { return vt::json::to_python(value); }

}  // namespace

PYBIND11_MODULE(vantrel_anpr_server_db, m) {
  vt::register_error_translator();
  hist::register_sqlite_error_translator();
  m.doc() = "History database of detections, watch list and alerts.";

  py::class_<Db, std::shared_ptr<Db>>(m, "ANPRDatabase")
      .def(py::init([](const py::object& db_path) {
             std::string path = vt::py_args::fspath(db_path);
             return unlocked([&] { return std::make_shared<Db>(path); });
           }),
           arg("db_path"))
      .def_property_readonly("db_path",
                             [](const Db& db) { return py::module_::import("pathlib").attr("Path")(db.db_path()); })
      .def("_get_conn",
           [](const Db& db) {
             py::object sqlite3 = py::module_::import("sqlite3");
             py::object conn = sqlite3.attr("connect")(db.db_path(), py::arg("timeout") = 5.0);
             conn.attr("row_factory") = sqlite3.attr("Row");
             return conn;
           })
      .def("_init_schema", [](const Db& db) { unlocked([&] { db.init_schema(); }); })
      .def_static("_row_to_dict",
                  [](const py::object& row) {
                    py::dict mapping(py::module_::import("builtins").attr("dict")(row));
                    return records(Db::row_to_dict(vt::json::from_python(mapping)));
                  },
                  arg("row"))
      .def(
          "add_detection",
          [](const Db& db, const py::object& plates, const py::object& confidences, const py::object& bboxes,
             const py::object& processing_time, const py::object& detector_time, const py::object& ocr_time,
             const py::object& image_path, const py::object& thumbnail_path, const py::object& success,
             const py::object& detection_confidences) {
            hist::Detection d;
            d.plates = vt::json::from_python(plates);
            d.confidences = vt::json::from_python(confidences);
            d.bboxes = vt::json::from_python(bboxes);
            d.processing_time = sql(processing_time, 6);
            d.detector_time = sql(detector_time, 7);
            d.ocr_time = sql(ocr_time, 8);
            d.image_path = sql(image_path, 9);
            d.thumbnail_path = sql(thumbnail_path, 10);
            d.success = truth(success);
            d.detection_confidences = vt::json::from_python(detection_confidences);
            return unlocked([&] { return db.add_detection(d); });
          },
          arg("plates"), arg("confidences"), arg("bboxes"), arg("processing_time"), arg("detector_time"),
          arg("ocr_time"), arg("image_path") = py::none(), arg("thumbnail_path") = py::none(),
          arg("success") = true, arg("detection_confidences") = py::none())
      .def(
          "get_history",
          [](const Db& db, std::int64_t limit, std::int64_t offset, const py::object& date_from,
             const py::object& date_to) {
            auto from = optional_str(date_from, "date_from");
            auto to = optional_str(date_to, "date_to");
            return records(unlocked([&] { return db.get_history(limit, offset, from, to); }));
          },
          arg("limit") = 100, arg("offset") = 0, arg("date_from") = py::none(), arg("date_to") = py::none())
      .def(
          "get_detection",
          [](const Db& db, const py::object& id) {
            auto value = sql(id);
            return records(unlocked([&] { return db.get_detection(value); }));
          },
          arg("detection_id"))
      .def(
          "delete_detection",
          [](const Db& db, const py::object& id) {
            auto value = sql(id);
            return unlocked([&] { return db.delete_detection(value); });
          },
          arg("detection_id"))
      .def(
          "delete_detections",
          [](const Db& db, const py::object& ids) {
            auto values = sql_list(ids);
            return unlocked([&] { return db.delete_detections(values); });
          },
          arg("ids"))
      .def(
          "update_image_paths",
          [](const Db& db, const py::object& id, const py::object& image_path, const py::object& thumbnail_path) {
            auto key = sql(id, 3);
            auto image = sql(image_path, 1);
            auto thumb = sql(thumbnail_path, 2);
            unlocked([&] { db.update_image_paths(key, image, thumb); });
          },
          arg("detection_id"), arg("image_path"), arg("thumbnail_path"))
      .def(
          "update_mmc_data",
          [](const Db& db, const py::object& id, const py::object& mmc_data) {
            auto key = sql(id, 2);
            auto data = vt::json::from_python(mmc_data);
            unlocked([&] { db.update_mmc_data(key, data); });
          },
          arg("detection_id"), arg("mmc_data"))
      .def(
          "cleanup_old",
          [](const Db& db, const py::object& max_entries) {
            auto value = sql(max_entries);
            unlocked([&] { db.cleanup_old(value); });
          },
          arg("max_entries") = 1000)
      .def(
          "search_plates",
          [](const Db& db, const py::object& query, const py::object& date_from, const py::object& date_to,
             double min_confidence, const py::object& mmc_make, const py::object& mmc_model,
             const py::object& mmc_color, const py::object& mmc_type, const py::object& mmc_nation,
             const py::object& mmc_side, std::int64_t limit, std::int64_t offset) {
            hist::SearchFilters f;
            f.query = filter_text(query, "query");
            f.date_from = optional_str(date_from, "date_from");
            f.date_to = optional_str(date_to, "date_to");
            f.min_confidence = min_confidence;
            f.attributes = {filter_text(mmc_make, "mmc_make"),     filter_text(mmc_model, "mmc_model"),
                            filter_text(mmc_color, "mmc_color"),   filter_text(mmc_type, "mmc_type"),
                            filter_text(mmc_nation, "mmc_nation"), filter_text(mmc_side, "mmc_side")};
            f.limit = limit;
            f.offset = offset;
            return records(unlocked([&] { return db.search_plates(f); }));
          },
          arg("query") = "", arg("date_from") = py::none(), arg("date_to") = py::none(), arg("min_confidence") = 0,
          arg("mmc_make") = "", arg("mmc_model") = "", arg("mmc_color") = "", arg("mmc_type") = "",
          arg("mmc_nation") = "", arg("mmc_side") = "", arg("limit") = 100, arg("offset") = 0)
      .def("get_statistics", [](const Db& db) { return records(unlocked([&] { return db.get_statistics(); })); })
      .def(
          "get_hourly_stats",
          [](const Db& db, std::int64_t hours) { return records(unlocked([&] { return db.get_hourly_stats(hours); })); },
          arg("hours") = 24)
      .def(
          "get_top_plates",
          [](const Db& db, std::int64_t limit) { return records(unlocked([&] { return db.get_top_plates(limit); })); },
          arg("limit") = 5)
      .def("get_watchlist", [](const Db& db) { return records(unlocked([&] { return db.get_watchlist(); })); })
      .def(
          "add_watchlist",
          [](const Db& db, const std::string& plate, const std::string& label) {
            return unlocked([&] { return db.add_watchlist(plate, label); });
          },
          arg("plate"), arg("label") = "")
      .def(
          "remove_watchlist",
          [](const Db& db, const py::object& id) {
            auto value = sql(id);
            return unlocked([&] { return db.remove_watchlist(value); });
          },
          arg("watchlist_id"))
      .def(
          "check_watchlist",
          [](const Db& db, const py::object& plates) {
            auto texts = plate_texts(plates);
            return records(unlocked([&] { return db.check_watchlist(texts); }));
          },
          arg("plates"))
      .def(
          "add_alert",
          [](const Db& db, const py::object& plate, const py::object& label, const py::object& detection_id,
             const py::object& confidence) {
            auto p = sql(plate, 2);
            auto l = sql(label, 3);
            auto d = sql(detection_id, 4);
            auto c = sql(confidence, 5);
            return unlocked([&] { return db.add_alert(p, l, d, c); });
          },
          arg("plate"), arg("label"), arg("detection_id"), arg("confidence"))
      .def(
          "get_alerts",
          [](const Db& db, std::int64_t limit) { return records(unlocked([&] { return db.get_alerts(limit); })); },
          arg("limit") = 50)
      .def(
          "get_alert_count",
          [](const Db& db, const py::object& unread_only) {
            bool unread = truth(unread_only);
            return unlocked([&] { return db.get_alert_count(unread); });
          },
          arg("unread_only") = true)
      .def("mark_alerts_read", [](const Db& db) { return unlocked([&] { return db.mark_alerts_read(); }); })
      .def(
          "get_alerts_for_detections",
          [](const Db& db, const py::object& detection_ids) {
            auto ids = sql_list(detection_ids);
            auto grouped = unlocked([&] { return db.get_alerts_for_detections(ids); });
            py::dict out;
            for (const auto& [key, rows] : grouped) out[records(key)] = records(rows);
            return out;
          },
          arg("detection_ids"));
}

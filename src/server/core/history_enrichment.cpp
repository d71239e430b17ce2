#include "server/core/history_enrichment.hpp"

#include <filesystem>
#include <string>

#include "common/errors.hpp"
#include "common/os_files.hpp"
#include "common/py_args.hpp"
#include "server/core/reply_shaping.hpp"
#include "server/core/server_state.hpp"

namespace py = pybind11;
using vt::py_args::text;
using vt::py_args::truth;

namespace vt::server {
namespace {

constexpr const char* kUrlPrefix = "/api/images/";

py::object get(const py::object& mapping, const char* key) { return mapping.attr("get")(key); }

py::object url(const std::string& name) { return py::str(kUrlPrefix + name); }

// The row's plate texts: a list as it is, JSON text decoded to a list; anything else none.
py::list plate_texts(const py::object& row) {
  try {
    py::object plates = get(row, "plates");
    if (py::isinstance<py::str>(plates)) plates = py::module_::import("json").attr("loads")(plates);
    if (py::isinstance<py::list>(plates)) return plates;
  } catch (py::error_already_set&) {
    vt::rethrow_if_interrupt();
  }
  return py::list();
}

}  // namespace

void enrich_image_urls(const py::object& row) {
  py::object id = get(row, "id");
  if (!truth(id)) id = get(row, "detection_id");
  py::object thumbnail = get(row, "thumbnail_path");
  row[py::str("thumbnail_url")] = truth(thumbnail) ? py::object(url(text(thumbnail))) : py::object(py::none());

  py::object full = py::none();
  py::list crops;
  py::object results_dir = state().results_dir;
  if (truth(id) && !results_dir.is_none()) {
    const std::filesystem::path folder = std::filesystem::path(vt::py_args::fspath(results_dir)) / "images";
    const std::string base = text(id);
    if (path_exists((folder / (base + "_full.jpg")).string())) full = url(base + "_full.jpg");
    for (int n = 0;; ++n) {
      const std::string name = base + "_crop_" + std::to_string(n) + ".jpg";
      if (!path_exists((folder / name).string())) break;
      crops.append(url(name));
    }
  }
  row[py::str("full_image_url")] = full;
  row[py::str("crop_urls")] = crops;

  for (const auto& [time_key, sec_key] : {std::pair{"processing_time", "processing_sec"},
                                          std::pair{"detector_time", "detector_sec"},
                                          std::pair{"ocr_time", "ocr_sec"}}) {
    if (!row.contains(time_key)) continue;
    py::object value = row[py::str(time_key)];
    row[py::str(sec_key)] = truth(value) ? round_seconds(value) : py::int_(0);
  }
}

void enrich_watchlist_data(const py::object& rows) {
  py::object db = state().db;
  if (db.is_none() || !truth(rows)) return;
  for (py::handle handle : rows) {
    py::object row = py::reinterpret_borrow<py::object>(handle);
    py::list plates = plate_texts(row);
    py::list alerts;
    if (py::len(plates) > 0) {
      for (py::handle match : db.attr("check_watchlist")(plates)) {
        py::dict alert;
        alert["plate"] = match[py::str("detected_plate")];
        alert["label"] = match[py::str("label")];
        alerts.append(alert);
      }
    }
    row[py::str("watchlist_alerts")] = alerts;
  }
}

}  // namespace vt::server

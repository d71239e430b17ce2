/*
 * Assembles the health reply from the live server state, the loaded configuration and the
 * application's thread count. The version and the optional settings go through small helpers that
 * supply a fallback, whereas the models section and its version keys are read directly and must
 * exist. Keys are assigned in the order in which the reply is to list them.
 */
#include "server/api/health_reply.hpp"

#include <pybind11/pybind11.h>

#include "common/env.hpp"
#include "common/py_json.hpp"
#include "server/api/application.hpp"
#include "server/config/server_config.hpp"
#include "server/core/module_values.hpp"
#include "server/core/server_state.hpp"

namespace py = pybind11;

namespace vt::api {
namespace {

using vt::json::Json;

// The version the package front declares, read afresh; "unknown" when it cannot be read.
Json sdk_version() {
  // An import or conversion error becomes "unknown", so a broken package front doesn't fail the
  // health reply. An interrupt from the keyboard is passed on, as swallowing it here would lose
  // the user's request to stop.
  try {
    return vt::json::from_python(py::module_::import("vantrel_anpr").attr("__version__"));
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt)) throw;
    return "unknown";
  } catch (const std::exception&) {
    return "unknown";
  }
}

// The fallback stands in for an absent key only: a key present with None gives null.
Json section_value(const py::object& section, const char* key, Json fallback) {
  if (!section.contains(key)) return fallback;
  return vt::json::from_python(section[key]);
}

}  // namespace

Json health_reply(const Application& app, bool detailed) {
  auto& state = vt::server::state();
  const Json sdk = sdk_version();
  py::object config = state.config;
  py::object models = config["models"];
  py::object empty = py::dict();
  // Unlike models, these two sections may be absent; the empty dict then makes section_value give
  // its fallbacks.
  py::object server = config.contains("server") ? config["server"] : empty;
  py::object storage = config.contains("storage") ? config["storage"] : empty;
  const std::string config_dir = vt::server_config::get_config_dir();
  // Both the detector and the reader must be there: with one of them missing the status is
  // "degraded".
  const bool models_loaded = !state.detector.is_none() && !state.ocr.is_none();
  // Read once and used twice, so that the remaining quota is worked out from the same two numbers
  // that the reply shows.
  const Json calls = state.mmc_calls_today();
  const Json limit = state.mmc_daily_limit();

  Json reply = Json::object();
  reply["server_id"] = "vantrel-anpr";
  reply["status"] = models_loaded ? "ok" : "degraded";
  reply["version"] = vt::json::from_python(vt::server::module_value("_pkg_version"));
  reply["sdk_version"] = sdk;
  reply["models_loaded"] = models_loaded;
  reply["uptime"] = state.uptime();
  reply["host"] = section_value(server, "host", "127.0.0.1");
  reply["port"] = section_value(server, "port", 8000);
  reply["config_dir"] = config_dir;
  reply["db_path"] = section_value(storage, "database", config_dir + "/server_history.db");
  reply["started_by"] = vt::env::get_or("VANTREL_ANPR_STARTED_BY", "unknown");
  reply["detector_version"] = vt::json::from_python(models["detector_version"]);
  reply["ocr_version"] = vt::json::from_python(models["ocr_version"]);
  reply["backend_requested"] = section_value(models, "backend", "cpu");
  // Null without a detector, and also for a detector that has no backend attribute; it can
  // therefore differ from the requested backend above.
  reply["backend_active"] =
      state.detector.is_none() ? Json(nullptr) : vt::json::from_python(py::getattr(state.detector, "backend", py::none()));
  reply["region"] = state.default_region();
  reply["requests_served"] = state.request_count();
  reply["errors"] = state.error_count();
  reply["threads"] = app.variables.threads.load();
  reply["mmc_available"] = !state.mmc.is_none();
  reply["mmc_quota_exhausted"] = state.mmc_quota_exhausted();
  reply["mmc_calls_today"] = calls;
  reply["mmc_daily_limit"] = limit;
  reply["mmc_remaining"] = vt::server::quota_remaining(limit, calls);
  if (detailed) {
    // Without a monitor the key is left out altogether rather than set to null.
    py::object monitor = vt::server::module_value("health_monitor");
    if (!monitor.is_none()) reply["health_check"] = vt::json::from_python(monitor.attr("check")());
  }
  return reply;
}

}  // namespace vt::api

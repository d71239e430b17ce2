// Region and model settings: the region table, the server's default region, model changes.
#include <pybind11/pybind11.h>

#include <mutex>
#include <optional>

#include "common/errors.hpp"
#include "common/gil_acquire.hpp"
#include "common/py_args.hpp"
#include "common/py_json.hpp"
#include "common/py_values.hpp"
#include "server/api/handlers.hpp"
#include "server/api/loop.hpp"
#include "server/api/own_thread.hpp"
#include "server/api/request_json.hpp"
#include "server/core/module_values.hpp"
#include "server/core/region_lock.hpp"
#include "server/core/server_log.hpp"
#include "server/core/server_state.hpp"

namespace py = pybind11;

namespace vt::api::handlers {
namespace {

using vt::server::module_value;

constexpr const char* kRegionGroups[] = {"univ", "euplus", "eu",   "exussr", "asia", "africa",
                                         "oceania", "na",  "korea", "china", "japan"};

// One model change at a time: a change waits here, on its own thread, for the one before.
std::mutex g_model_change;

// The reader's region codes; empty without a reader or when its model has no region table.
Json model_regions(const py::object& ocr) {
  if (ocr.is_none()) return Json::array();
  try {
    return vt::json::from_python(py::list(ocr.attr("available_regions")));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    return Json::array();
  }
}

// REGION_MAPPING of the v16 reader module, whole and in its order; empty when it cannot be had.
Json country_codes() {
  try {
    return vt::json::from_python(
        py::dict(py::module_::import("vantrel_anpr.vantrel_anpr_r_v16").attr("REGION_MAPPING")));
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt)) throw;
    return Json::object();
  }
}

// The reader's current region, or the default region when it has none.
std::string active_region(const py::object& ocr, const std::string& fallback) {
  if (ocr.is_none()) return fallback;
  py::object current = ocr.attr("current_region");
  return vt::py_args::truth(current) ? vt::py_args::text(current) : fallback;
}

struct RegionSwitch {
  bool no_reader = false;
  std::optional<std::string> failure;  // the reader's refusal
  Json chosen;                         // the region the reader took
};

// Switches the shared reader while no recognition uses it (the region lock held exclusively).
RegionSwitch switch_reader_region(const std::string& requested, const Json& as_sent) {
  vt::server::ExclusiveRegion hold(vt::server::region_lock());
  vt::GilAcquire gil;
  RegionSwitch outcome;
  py::object ocr = vt::server::state().ocr;
  if (ocr.is_none()) {
    outcome.no_reader = true;
    return outcome;
  }
  try {
    ocr.attr("set_region")(requested);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt)) throw;
    outcome.failure = py::str(e.value()).cast<std::string>();
    return outcome;
  }
  py::object current = ocr.attr("current_region");
  outcome.chosen = vt::py_args::truth(current) ? Json(vt::py_args::text(current)) : as_sent;
  return outcome;
}

// Puts the model names back and loads them again; a failure of that load is only logged by it.
void revert_models(py::object& models, const py::object& detector, const py::object& ocr) {
  models["detector_model"] = detector;
  models["ocr_model"] = ocr;
  try {
    module_value("init_models")(vt::server::state().config);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt)) throw;
  } catch (const std::exception&) {
  }
}

// The model change with the GIL held: new names into the live configuration, the old models
// dropped, the new ones loaded; a failed load restores the previous names and loads them again.
Json change_models_now(const Json& detector_model, const Json& ocr_model) {
  auto& state = vt::server::state();
  py::object models = state.config["models"];
  const py::object previous_detector = models.attr("get")("detector_model");
  const py::object previous_ocr = models.attr("get")("ocr_model");
  if (vt::json::py_truthy(detector_model)) models["detector_model"] = vt::json::to_python(detector_model);
  if (vt::json::py_truthy(ocr_model)) models["ocr_model"] = vt::json::to_python(ocr_model);
  vt::server::add_log("Reloading models: det=" + vt::py_args::text(models["detector_model"]) +
                          ", ocr=" + vt::py_args::text(models["ocr_model"]) + "...",
                      "info");
  std::exception_ptr failure;
  try {
    state.detector = py::none();
    state.ocr = py::none();
    state.ocr_cache.attr("clear")();
    if (vt::py_args::truth(module_value("init_models")(state.config))) {
      Json reply = Json::object();
      reply["success"] = true;
      reply["detector_model"] = vt::json::from_python(models["detector_model"]);
      reply["ocr_model"] = vt::json::from_python(models["ocr_model"]);
      return reply;
    }
    models["detector_model"] = previous_detector;
    models["ocr_model"] = previous_ocr;
    module_value("init_models")(state.config);
  } catch (...) {
    vt::rethrow_forced_unwind();
    failure = std::current_exception();
  }
  if (!failure) throw HttpError(500, "Model reload failed -- reverted to previous models");
  if (vt::is_interrupt(failure)) std::rethrow_exception(failure);
  const std::string text = vt::describe(failure);
  revert_models(models, previous_detector, previous_ocr);
  throw HttpError(500, "Model reload error: " + text);
}

// Loading takes a while (files may be downloaded): on a thread of its own, never on the loop.
// Not a coroutine: GCC 12 miscompiles init-captures of a coroutine's variables.
Task<Json> change_models_on_own_thread(Json detector_model, Json ocr_model) {
  return on_own_thread([detector_model = std::move(detector_model), ocr_model = std::move(ocr_model)] {
    std::lock_guard turn(g_model_change);
    vt::GilAcquire gil;
    return change_models_now(detector_model, ocr_model);
  });
}

}  // namespace

Task<Reply> regions(Call&) {
  vt::GilAcquire gil;
  Json reply = Json::object();
  reply["internal_groups"] = Json::array();
  for (const char* group : kRegionGroups) reply["internal_groups"].push_back(group);
  reply["model_regions"] = model_regions(vt::server::state().ocr);
  reply["country_codes"] = country_codes();
  co_return json_reply(std::move(reply));
}

Task<Reply> get_region(Call&) {
  auto& state = vt::server::state();
  const std::string fallback = state.default_region();
  vt::GilAcquire gil;
  Json reply = Json::object();
  reply["default_region"] = fallback;
  reply["active_region"] = active_region(state.ocr, fallback);
  co_return json_reply(std::move(reply));
}

Task<Reply> set_region(Call& call) {
  auto& state = vt::server::state();
  const Json body = co_await request_json(call.request());
  const Json region = body_member(body, "region");
  if (!vt::json::py_truthy(region)) throw HttpError(400, "Missing 'region' field");
  std::string requested;
  {
    vt::GilAcquire gil;
    if (state.ocr.is_none()) throw HttpError(503, "OCR model not loaded.");
    requested = vt::py_args::text(vt::json::to_python(region));
  }
  const std::string previous = state.default_region();
  const RegionSwitch outcome = co_await off_loop_result([&] { return switch_reader_region(requested, region); });
  if (outcome.no_reader) throw HttpError(503, "OCR model not loaded.");
  if (outcome.failure) throw HttpError(400, "Failed to set region '" + requested + "': " + *outcome.failure);
  const std::string chosen = outcome.chosen.is_string() ? outcome.chosen.get<std::string>() : requested;
  state.set_default_region(chosen);
  vt::server::add_log("Default region changed: " + previous + " -> " + chosen, "success");
  Json reply = Json::object();
  reply["success"] = true;
  reply["previous_region"] = previous;
  reply["current_region"] = outcome.chosen;
  co_return json_reply(std::move(reply));
}

Task<Reply> change_models(Call& call) {
  const Json body = co_await request_json(call.request());
  const Json detector_model = body_member(body, "detector_model");
  const Json ocr_model = body_member(body, "ocr_model");
  if (!vt::json::py_truthy(detector_model) && !vt::json::py_truthy(ocr_model))
    throw HttpError(400, "Provide 'detector_model' and/or 'ocr_model'");
  co_return json_reply(co_await change_models_on_own_thread(detector_model, ocr_model));
}

}  // namespace vt::api::handlers

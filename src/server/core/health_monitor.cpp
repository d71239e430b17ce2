#include "server/core/health_monitor.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "common/errors.hpp"
#include "common/number_text.hpp"
#include "common/py_args.hpp"
#include "common/timestamps.hpp"
#include "server/core/model_init.hpp"
#include "server/core/server_log.hpp"
#include "server/core/server_state.hpp"

namespace py = pybind11;
using vt::json::Json;

namespace vt::server {

using vt::py_args::text;
using vt::py_args::truth;

std::optional<double> peak_memory_mb() {
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

HealthMonitor::HealthMonitor(py::object config_, py::object interval_, py::object max_failures_)
    : config(std::move(config_)),
      interval(std::move(interval_)),
      max_failures(std::move(max_failures_)),
      stop_event(py::module_::import("threading").attr("Event")()),
      thread(py::none()) {}

void HealthMonitor::start() {
  auto self = shared_from_this();
  py::cpp_function body([self]() { self->run(); });
  thread = py::module_::import("threading")
               .attr("Thread")(py::arg("target") = body, py::arg("daemon") = true, py::arg("name") = "health-monitor");
  thread.attr("start")();
  add_log("Health monitor started (interval=" + text(interval) + "s, max_failures=" + text(max_failures) + ")", "info");
}

void HealthMonitor::stop() {
  stop_event.attr("set")();
  if (!thread.is_none()) thread.attr("join")(5);
}

Json HealthMonitor::check() const {
  ServerState& s = state();
  const bool loaded = !s.detector.is_none() && !s.ocr.is_none();
  Json result = Json::object();
  result["model_loaded"] = loaded;
  result["consecutive_failures"] = consecutive_failures.load();
  result["uptime"] = s.uptime();
  result["requests_served"] = s.request_count();
  result["errors"] = s.error_count();
  if (auto memory = peak_memory_mb()) {
    result["pid"] = static_cast<std::int64_t>(getpid());
    result["memory_mb"] = vt::py_round(*memory, 1);
  }
  result["healthy"] = loaded;
  return result;
}

void HealthMonitor::run() {
  while (true) {
    if (stop_event.attr("wait")(interval).cast<bool>()) return;
    const Json result = check();
    if (!result["healthy"].get<bool>()) {
      const std::int64_t failures = ++consecutive_failures;
      add_log("Health check failed (" + std::to_string(failures) + "/" + text(max_failures) +
                  "): model=" + (result["model_loaded"].get<bool>() ? "OK" : "MISSING"),
              "warning");
      if (py::int_(failures) >= max_failures) {
        add_log("Max failures reached -- attempting model reload...", "error");
        reload_models();
      }
    } else {
      if (consecutive_failures.load() > 0) add_log("Health recovered", "success");
      consecutive_failures = 0;
    }
  }
}

void HealthMonitor::reload_models() {
  try {
    state().detector = py::none();
    state().ocr = py::none();
    if (init_models(config)) {
      consecutive_failures = 0;
      add_log("Model reload successful", "success");
    } else {
      add_log("Model reload failed -- will retry next interval", "error");
    }
  } catch (...) {
    vt::rethrow_if_interrupt();
    add_log("Model reload exception: " + vt::describe(std::current_exception()), "error");
  }
}

}  // namespace vt::server

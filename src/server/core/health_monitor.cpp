/*
 * Watches from a background Python thread whether the detector and the reader are loaded, and
 * reloads them after enough failed checks in a row. start launches run, which alternates between
 * wait_for_stop and check and calls reload_models at the limit. A stop travels two ways:
 * stop_event is the Python side's flag, while Wake interrupts the wait itself, so setting the
 * event alone is noticed only when the current wait ends.
 */
#include "server/core/health_monitor.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/errors.hpp"
#include "common/gil_release.hpp"
#include "common/interpreter_exit.hpp"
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

namespace {

constexpr int kDefaultMaxFailures = 3;

// Converts as Python's float() does, so the text "5" and True are accepted; what float() refuses
// is thrown as its Python error.
double as_number(py::handle value) { return py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>(); }

}  // namespace

std::optional<double> peak_memory_mb() {
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
  // Linux reports ru_maxrss in kilobytes, so 524288 becomes 512. It is a peak and does not fall
  // when memory is freed.
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

HealthMonitor::HealthMonitor(py::object config_, py::object interval_, py::object max_failures_)
    : config(std::move(config_)),
      interval(std::move(interval_)),
      max_failures(std::move(max_failures_)),
      stop_event(py::module_::import("threading").attr("Event")()),
      thread(py::none()) {}

void HealthMonitor::Wake::request() {
  {
    // Setting the flag under the lock keeps a waiter from missing the notice between testing the
    // flag and going to sleep.
    std::lock_guard lock(mutex);
    stop = true;
  }
  changed.notify_all();
}

bool HealthMonitor::Wake::wait(std::optional<double> seconds) {
  // Longer than any wait that means something; also what a NaN stands for.
  constexpr double kLongest = 1e9;
  std::unique_lock lock(mutex);
  const auto stopped = [this] { return stop; };
  // Returns false when the time runs out and true on a stop.
  if (seconds && *seconds < kLongest) return changed.wait_for(lock, std::chrono::duration<double>(*seconds), stopped);
  changed.wait(lock, stopped);
  return true;
}

void HealthMonitor::start() {
  // The thread body holds this reference, so the monitor outlives its other owners until run
  // returns.
  auto self = shared_from_this();
  // The interpreter's exit stops the thread and waits for it.
  auto activity = std::make_shared<ExitWaitsFor>([wake = wake] { wake->request(); });
  // The exit guard is made before the thread exists and then moved into the body's own frame, so
  // it ends when run returns and not when Python happens to free the function object.
  py::cpp_function body([self, activity]() {
    const ExitWaitsFor until_run_returns = std::move(*activity);
    const ExitStopsThisThread stopped_at_exit;
    self->run();
  });
  thread = py::module_::import("threading")
               .attr("Thread")(py::arg("target") = body, py::arg("daemon") = true, py::arg("name") = "health-monitor");
  thread.attr("start")();
  add_log("Health monitor started (interval=" + text(interval) + "s, max_failures=" + text(failure_limit()) + ")",
          "info");
}

void HealthMonitor::stop() {
  stop_event.attr("set")();
  wake->request();
  // Waits five seconds at most, so a thread busy with a reload may still be running when stop
  // returns. The thread is None until start has been called.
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
  // The models alone decide health; the error count and memory are only reported.
  result["healthy"] = loaded;
  return result;
}

bool HealthMonitor::wait_for_stop() {
  if (truth(stop_event.attr("is_set")())) return true;
  std::optional<double> seconds;
  // Read anew for each wait and converted while the GIL is still held, since the wait below runs
  // without it.
  if (!interval.is_none()) seconds = as_number(interval);
  const bool stopped = vt::without_gil([&] { return wake->wait(seconds); });
  return stopped || truth(stop_event.attr("is_set")());
}

void HealthMonitor::run() {
  while (true) {
    // Waiting comes first, so the first check falls one interval after the start.
    if (wait_for_stop()) return;
    const Json result = check();
    if (!result["healthy"].get<bool>()) {
      const std::int64_t failures = ++consecutive_failures;
      const py::object limit = failure_limit();
      add_log("Health check failed (" + std::to_string(failures) + "/" + text(limit) +
                  "): model=" + (result["model_loaded"].get<bool>() ? "OK" : "MISSING"),
              "warning");
      // With the default limit of 3, the first two failures only warn and the third reloads. A
      // failed reload leaves the count standing, so the fourth check tries again at once.
      if (static_cast<double>(failures) >= as_number(limit)) {
        add_log("Max failures reached -- attempting model reload...", "error");
        reload_models();
      }
    } else {
      if (consecutive_failures.load() > 0) add_log("Health recovered", "success");
      consecutive_failures = 0;
    }
  }
}

py::object HealthMonitor::failure_limit() const {
  return max_failures.is_none() ? py::object(py::int_(kDefaultMaxFailures)) : max_failures;
}

void HealthMonitor::reload_models() {
  try {
    // Both are cleared before loading, so an attempt that leaves either unset is seen as unhealthy
    // by the next check.
    state().detector = py::none();
    state().ocr = py::none();
    if (init_models(config)) {
      consecutive_failures = 0;
      add_log("Model reload successful", "success");
    } else {
      add_log("Model reload failed -- will retry next interval", "error");
    }
  } catch (...) {
    // Other exceptions end in the log, so a failed reload does not end the monitoring thread.
    vt::rethrow_if_interrupt();
    add_log("Model reload exception: " + vt::describe(std::current_exception()), "error");
  }
}

}  // namespace vt::server

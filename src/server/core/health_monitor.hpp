#pragma once
// The model watchdog (Python: HealthMonitor). A daemon thread of Python's `threading`, named
// "health-monitor", wakes every `interval` seconds, takes a health snapshot and, after
// `max_failures` failed checks in a row, drops the detector and the reader and loads them again
// with init_models on its own thread.
//
// `config`, `interval` and `max_failures` are kept as the Python values given (the mapping
// itself, not a copy, so a reload uses what it holds then). The two numbers are taken as float()
// makes them, texts included, as the check of the configuration a server starts on reads them;
// an interval of none means no periodic check, a `max_failures` of none the default 3. All
// methods need the GIL.
//
// The thread waits natively, without the GIL, so that stop() and the interpreter's exit (which
// waits for the thread) wake it at once; the stop event is looked at on every wake-up.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <pybind11/pybind11.h>

#include "common/json_text.hpp"

namespace vt::server {

class HealthMonitor : public std::enable_shared_from_this<HealthMonitor> {
 public:
  HealthMonitor(pybind11::object config, pybind11::object interval, pybind11::object max_failures);

  // Starts the thread and logs "Health monitor started (interval=...s, max_failures=...)".
  void start();
  // Sets the stop signal and waits up to 5 s for the thread.
  void stop();
  // HealthCheckResult: model_loaded, consecutive_failures, uptime, requests_served, errors,
  // pid, memory_mb, healthy. Reads only.
  vt::json::Json check() const;
  // The thread's body and one reload attempt.
  void run();
  void reload_models();

  // Wakes the thread's wait; shared with the interpreter's exit, which may outlive the monitor.
  struct Wake {
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    void request();
    // True once requested; waits at most `seconds` (for ever when none).
    bool wait(std::optional<double> seconds);
  };

  pybind11::object config;
  pybind11::object interval;
  pybind11::object max_failures;
  std::atomic<std::int64_t> consecutive_failures{0};
  pybind11::object stop_event;  // threading.Event, set once by stop()
  pybind11::object thread;      // threading.Thread, or None before start()
  std::shared_ptr<Wake> wake = std::make_shared<Wake>();

 private:
  // Waits one interval: true once stopped.
  bool wait_for_stop();
  // `max_failures`, or the default for none.
  pybind11::object failure_limit() const;
};

// The process's peak resident set size in MiB (getrusage); nothing when it cannot be read.
std::optional<double> peak_memory_mb();

}  // namespace vt::server

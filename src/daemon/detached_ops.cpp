// Detached servers: the launch of the launcher module as a child in its own session, the wait
// for its models, and the health wait of the upgrade.
#include <chrono>
#include <filesystem>

#include "common/child_process.hpp"
#include "common/errors.hpp"
#include "common/make_dirs.hpp"
#include "common/number_text.hpp"
#include "common/py_args.hpp"
#include "common/py_values.hpp"
#include "daemon/health_probe.hpp"
#include "daemon/launch_command.hpp"
#include "daemon/module_calls.hpp"
#include "daemon/operations.hpp"
#include "daemon/pid_file.hpp"
#include "daemon/process_control.hpp"
#include "daemon/server_app.hpp"
#include "daemon/start_config.hpp"

namespace py = pybind11;

namespace vt::daemon {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kSettleTime = 2.0;
constexpr double kStartWait = 120.0;
constexpr double kPollPause = 2.0;
constexpr double kStartPollTimeout = 3.0;
constexpr double kWaitPollTimeout = 5.0;

struct Launched {
  long pid;
  std::string log_path;
};

std::string joined(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}


// python -u -m vantrel_anpr.server in a session of its own, its output appended to the server
// log. A worker count reaches the child as ANPR_THREADS, which its configuration loading reads.
// A working folder (that of the server this one replaces) is the child's while it is there; once
// it has gone the child starts in the caller's.
Launched launch(py::handle host, py::handle port, py::handle config_path, py::handle threads,
                py::handle working_dir) {
  std::string python = py_args::fspath(py::module_::import("sys").attr("executable"));
  auto argv = launcher_command(python, py_args::text(host), py_args::text(port), py_args::truth(config_path) ? py_args::fspath(config_path) : "");
  std::string config_dir = call::config_dir();
  make_dirs(config_dir);
  std::string logs = joined(config_dir, "logs");
  make_dirs(logs);
  std::string log_path = joined(logs, "server.log");

  py::dict env = call::launcher_env();
  if (py_args::truth(threads)) env["ANPR_THREADS"] = py::str(threads);
  std::vector<std::string> entries;
  for (auto [name, value] : env) entries.push_back(py_args::fspath(name) + "=" + py_args::fspath(value));

  proc::SpawnOptions options;
  options.argv = argv;
  options.out = proc::Stdio::File;
  options.out_path = log_path;
  options.err = proc::Stdio::Stdout;
  options.new_session = true;
  options.env = std::move(entries);
  if (auto folder = py_args::optional_fspath(working_dir)) {
    std::error_code error;
    if (std::filesystem::is_directory(*folder, error)) options.working_dir = std::move(*folder);
  }
  long pid = proc::Child::spawn(options).pid();
  adopt_detached_child(pid);
  return {pid, log_path};
}

bool models_loaded(const std::optional<vt::json::Json>& reply) {
  return reply && reply->is_object() && vt::json::py_truthy(reply->value("models_loaded", vt::json::Json()));
}

// The listener on the port is the child itself or a process of the child's session (the child
// leads a session of its own). An owner that cannot be told is taken to be the child.
bool listener_is_child(const std::optional<long>& owner, long child) {
  if (!owner || *owner == 0 || *owner == child || current_platform() == Platform::Windows) return true;
  return session_of(*owner) == child;
}

std::string mmc_tag(const vt::json::Json& reply) {
  const char* key = reply.contains("mmc_available") ? "mmc_available" : "mmc_enabled";
  return vt::json::py_truthy(reply.value(key, vt::json::Json())) ? " · MMC On" : "";
}

}  // namespace

bool start_daemon(py::object host, py::object port, py::object config_path, py::object threads,
                  py::object working_dir) {
  if (!server_app_present()) {
    say_server_app_missing();
    return false;
  }
  const std::string host_text = py_args::text(host);
  const std::string port_text = py_args::text(port);
  if (refuse_taken_port(host_text, port)) return false;
  const long port_number = as_long(port);

  Launched child = launch(host, port, config_path, threads, working_dir);
  const std::string pid_path = call::pid_file();
  write_pid_file(pid_path, child.pid);
  proc::sleep_interruptible(kSettleTime);
  if (!call::is_process_alive(child.pid)) {
    remove_pid_file(pid_path);
    say("Error: Server failed to start. Check logs:");
    say("  " + child.log_path);
    return false;
  }
  say("Starting server (PID: " + std::to_string(child.pid) + ")...");
  say_partial("  Loading models");

  const auto start = Clock::now();
  std::optional<vt::json::Json> ready;
  std::optional<long> owner;
  while (seconds_since(start) < kStartWait) {
    if (!call::is_process_alive(child.pid)) {
      say("\nError: Server process died during startup. Check logs:");
      say("  " + child.log_path);
      remove_pid_file(pid_path);
      return false;
    }
    auto reply = fetch_health(host_text, port_text, kStartPollTimeout);
    if (models_loaded(reply)) {
      owner = call::find_pid_on_port(port_number);
      if (listener_is_child(owner, child.pid)) {
        ready = std::move(reply);
        break;
      }
    }
    say_partial(".");
    proc::sleep_interruptible(kPollPause);
  }
  if (!ready) {
    say("\n  Timeout waiting for models (server may still be loading).");
    say("  Check: vt-anpr server status");
    say("  Logs:  " + child.log_path);
    return true;
  }
  if (owner && *owner != 0 && *owner != child.pid) write_pid_file(pid_path, *owner);
  const std::string url = base_url(host_text, port_text);
  say(" done!" + mmc_tag(*ready));
  say("  Dashboard: " + url);
  say("  API Docs:  " + url + "/docs");
  say("  Logs:      " + child.log_path);
  return true;
}

std::optional<long> start_daemon_raw(py::object host, py::object port, py::object config_path, py::object threads,
                                     py::object working_dir) {
  if (port_problem(py_args::text(host), port)) return std::nullopt;
  Launched child = launch(host, port, config_path, threads, working_dir);
  proc::sleep_interruptible(kSettleTime);
  if (call::is_process_alive(child.pid)) return child.pid;
  return std::nullopt;
}

bool wait_for_health(py::object host, py::object port, double timeout) {
  const std::string host_text = py_args::text(host);
  const std::string port_text = py_args::text(port);
  const auto start = Clock::now();
  while (seconds_since(start) < timeout) {
    try {
      auto reply = fetch_health(host_text, port_text, kWaitPollTimeout);
      if (models_loaded(reply)) return true;
      if (reply && reply->is_object()) {
        say("    ... models loading (" + fixed(seconds_since(start), 0) + "s)");
      }
    } catch (...) {
      rethrow_if_interrupt();
    }
    proc::sleep_interruptible(kPollPause);
  }
  return false;
}

}  // namespace vt::daemon

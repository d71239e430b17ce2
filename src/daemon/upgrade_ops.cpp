// The installed and the running version, and the upgrade that moves a running server onto a
// freshly installed package through a proven server on a temporary port.
#include <string>

#include "common/child_process.hpp"
#include "common/errors.hpp"
#include "common/py_args.hpp"
#include "common/py_installer.hpp"
#include "common/py_json.hpp"
#include "daemon/health_probe.hpp"
#include "daemon/installer_commands.hpp"
#include "daemon/launch_command.hpp"
#include "daemon/module_calls.hpp"
#include "daemon/operations.hpp"
#include "daemon/pid_file.hpp"
#include "daemon/start_config.hpp"

namespace py = pybind11;

namespace vt::daemon {
namespace {

const std::string kRule(60, '=');
constexpr double kVersionTimeout = 5.0;
constexpr double kServerWait = 120.0;
// A fresh interpreter that only imports the version module.
constexpr double kVersionReadTimeout = 60.0;

// The installed distributions' names; nothing when they cannot be listed.
std::vector<std::string> installed_distributions() {
  std::vector<std::string> names;
  try {
    for (const auto& dist : installer::distributions()) names.push_back(dist.name);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  return names;
}

// The package version as a fresh interpreter with this environment imports it now, from the
// files that the installer has just written: the version that a new server will run.
std::string fresh_version(const std::string& python) {
  try {
    auto run = proc::run_capture(
        {python, "-c", "from vantrel_anpr._version import __version__; print(__version__)"}, kVersionReadTimeout);
    auto lines = last_lines(run.out, 1);
    if (run.exit_code == 0 && !lines.empty()) return lines.back();
  } catch (...) {
    rethrow_if_interrupt();
  }
  return "unknown";
}

int run_installer(const std::vector<std::string>& argv, std::string* err = nullptr) {
  auto run = proc::run_capture(argv, std::nullopt);
  if (err) *err = run.err;
  return run.exit_code;
}

void restore_gpu_runtime(const std::string& python, const std::string& runtime) {
  say("  Restoring GPU backend (" + runtime + ")...");
  run_installer(remove_cpu_runtime_command(python));
  if (run_installer(reinstall_command(python, runtime)) == 0) {
    say("  ✅ " + runtime + " restored");
  } else {
    say("  ⚠️  Failed to restore " + runtime + ". Run: vt-anpr gpu-setup cuda");
  }
}

void say_no_downtime() { say("  Old server unchanged — no downtime."); }

// Stops the upgrade before it changes anything: the line that says why, and the old server stays.
bool refuse_upgrade(const std::string& line) {
  say("  Error: " + line);
  say_no_downtime();
  return false;
}

}  // namespace

py::object get_installed_version() {
  try {
    return py::module_::import("vantrel_anpr._version").attr("__version__");
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError)) return py::str("unknown");
    throw;
  }
}

py::object get_running_version() {
  py::dict status = call::get_status();
  if (!py_args::truth(status["running"])) return py::none();
  auto reply = fetch_health(py_args::text(status["host"]), py_args::text(status["port"]), kVersionTimeout);
  if (!reply || !reply->is_object()) return py::none();
  return reply->contains("version") ? vt::json::to_python((*reply)["version"]) : py::str("unknown");
}

bool upgrade_server(py::object host_arg, py::object port_arg, py::object pip_args) {
  const std::string installed = py_args::text(call::get_installed_version());
  say(kRule);
  say("  Vantrel ANPR Server — Seamless Upgrade");
  say(kRule);
  say("  Installed version:  " + installed);
  // The old server is the default configuration's, and the new one listens where that
  // configuration (or the caller) says: its address must read before anything else.
  CheckedStart address = check_start(py::none(), given(host_arg), given(port_arg), py::none(), ConfigFile::Required,
                                     CheckScope::Address);
  if (address.problem) return refuse_upgrade(*address.problem);
  py::dict status = call::get_status();
  const bool running = py_args::truth(status["running"]);
  py::object old_pid = status["pid"];
  py::object host = address.host();
  py::object port = address.port();
  const long port_number = as_long(port);
  const long temp_port = port_number + 1;
  const std::string host_text = py_args::text(host);

  py::object old_config = py::none();
  std::optional<std::string> working_dir;
  std::optional<long> old;
  if (running) {
    old = as_long(old_pid);
    py::object version = call::get_running_version();
    say("  Running version:    " + (version.is_none() ? std::string("unknown") : py_args::text(version)) +
        " (PID: " + py_args::text(old_pid) + ")");
    say("  Old server stays live during upgrade");
    // The new servers run on the configuration file the old one was launched with, at the address
    // above, and in its working folder (so that its relative paths mean what they meant): checked
    // as their start reads it, with model settings that the factories take, the real port free or
    // the old server's and the temporary one free, before the package is touched.
    old_config = launch_config_path(*old);
    working_dir = working_dir_of(*old);
    CheckedStart next = check_start(old_config, host, port, py::none(), ConfigFile::Required, CheckScope::Replacement,
                                    working_dir);
    if (next.problem) return refuse_upgrade(*next.problem);
    if (auto problem = listen_problem(address, old)) return refuse_upgrade(*problem);
  } else {
    say("  Running version:    (not running)");
  }
  auto gpu = gpu_runtime(installed_distributions());
  if (gpu) say("  GPU backend:        " + *gpu + " (will restore after upgrade)");
  if (running) {
    py::int_ temp(temp_port);
    if (auto problem = port_problem(host_text, temp)) {
      say("  Temporary port " + std::to_string(temp_port) + " " + problem->text + ".");
      say_no_downtime();
      return false;
    }
  }

  const std::string python = installer::python_executable();
  say("\n[1/5] Upgrading package (old server still serving)...");
  std::string err;
  int status_code = run_installer(upgrade_command(python, pip_args.is_none() ? "" : py_args::text(pip_args)), &err);
  if (status_code != 0) {
    say("  pip upgrade FAILED (exit code " + std::to_string(status_code) + ")");
    for (const auto& line : last_lines(err, 5)) say("    " + line);
    say_no_downtime();
    return false;
  }
  if (gpu) restore_gpu_runtime(python, *gpu);
  const std::string new_version = fresh_version(python);
  if (new_version == installed) {
    say("  Already at latest version (" + new_version + ")");
  } else {
    say("  Upgraded: " + installed + " -> " + new_version);
  }

  if (!running) {
    say("\n[2/5] Server was not running — skip seamless swap");
    say("[3/5] Skip");
    say("[4/5] Skip");
    say("[5/5] Package upgraded to " + new_version);
    say("  Start with: vt-anpr server start --daemon");
    say(kRule);
    return true;
  }

  say("[2/5] Starting new server on temp port " + std::to_string(temp_port) + " (old still on " +
      std::to_string(port_number) + ")...");
  py::int_ temp(temp_port);
  std::optional<long> new_pid = call::start_daemon_raw(host, temp, old_config, working_dir);
  if (!new_pid) {
    say("  Failed to start new server on temp port.");
    say_no_downtime();
    return false;
  }
  say("[3/5] Waiting for new server to load models...");
  if (!call::wait_for_health(host, temp, kServerWait)) {
    say("  New server failed health check. Killing it.");
    call::kill_pid(*new_pid);
    say_no_downtime();
    return false;
  }
  say("  New server healthy! (version: " + py_args::text(call::query_version(host_text, temp_port)) + ")");

  // The real port may have been taken while the package was installed: the old server is ended
  // only when the new one can have its port.
  if (auto problem = listen_problem(address, old)) {
    call::kill_pid(*new_pid);
    return refuse_upgrade(*problem);
  }
  say("[4/5] Swapping: kill old (PID " + std::to_string(*old) + "), restart new on port " +
      std::to_string(port_number) + "...");
  call::kill_pid(*new_pid);
  call::kill_pid(*old);
  remove_pid_file(call::pid_file());
  for (int i = 0; i < 10 && call::is_process_alive(*old); ++i) proc::sleep_interruptible(0.3);
  if (!py_args::truth(call::start_daemon(host, port, old_config, py::none(), working_dir))) {
    say("  CRITICAL: Failed to start on real port after swap!");
    say("  Try manually: vt-anpr server start --daemon");
    return false;
  }

  say("[5/5] Verifying on port " + std::to_string(port_number) + "...");
  bool verified = false;
  if (call::wait_for_health(host, port, kServerWait)) {
    const std::string final_version = py_args::text(call::query_version(host_text, port_number));
    say("  Server live! Version: " + final_version);
    verified = final_version == new_version;
    if (verified) {
      say("  Upgrade verified — zero downtime!");
    } else {
      say("  Version mismatch (expected " + new_version + ", got " + final_version + ")");
    }
  } else {
    say("  Server not responding yet (may still be loading models).");
    say("  Check: vt-anpr server status");
  }
  say(kRule);
  return verified;
}

}  // namespace vt::daemon

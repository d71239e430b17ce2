// Starting a server: in the calling process, or detached (detached_ops.cpp).
#include "common/py_args.hpp"
#include "daemon/health_probe.hpp"
#include "daemon/module_calls.hpp"
#include "daemon/operations.hpp"
#include "daemon/running_server.hpp"
#include "daemon/server_app.hpp"
#include "daemon/server_start.hpp"
#include "daemon/start_config.hpp"

namespace py = pybind11;

namespace vt::daemon {
namespace {

const std::string kRule(60, '=');

// The pid of the running server that keeps this start from starting one; nothing when none does.
std::optional<std::string> running_pid(RunningTest test, const CheckedStart& checked) {
  if (test == RunningTest::DefaultConfiguration) {
    py::dict status = call::get_status();
    if (!py_args::truth(status["running"])) return std::nullopt;
    return py_args::text(status["pid"]);
  }
  auto pid = running_server(py_args::text(checked.host()), as_long(checked.port()));
  if (!pid) return std::nullopt;
  return std::to_string(*pid);
}

}  // namespace

py::dict launcher_env() {
  py::dict env(py::module_::import("os").attr("environ"));
  env.attr("setdefault")("VANTREL_ANPR_STARTED_BY", "sdk-cli");
  return env;
}

bool start(const StartRequest& request) {
  // What the new server would start on is checked first: a configuration that it could not serve
  // on is refused here, with the line that says why, rather than by a server that fails later.
  py::object path = given(request.config_path);
  CheckedStart checked = check_start(path, given(request.host), given(request.port), given(request.threads),
                                     ConfigFile::AsLoaded, CheckScope::Start, request.working_dir);
  // The status of the default configuration needs its address to read too (whatever file and
  // options the new server takes).
  if (!checked.problem && request.running == RunningTest::DefaultConfiguration) {
    checked.problem = configured_address().problem;
  }
  if (checked.problem) {
    say("Error: " + *checked.problem);
    return false;
  }
  py::object config = checked.config;
  py::object effective_host = checked.host();
  py::object effective_port = checked.port();

  if (auto pid = running_pid(request.running, checked)) {
    say("Server already running (PID: " + *pid + ")");
    say("URL: " + base_url(py_args::text(effective_host), py_args::text(effective_port)));
    return false;
  }
  if (py_args::truth(request.daemon)) {
    return py_args::truth(
        call::start_daemon(effective_host, effective_port, request.config_path, request.threads, request.working_dir));
  }
  return py_args::truth(call::start_foreground(effective_host, effective_port, config, request.config_path));
}

bool start_server(py::object host, py::object port, py::object daemon, py::object threads,
                  py::object config_path) {
  StartRequest request;
  request.host = std::move(host);
  request.port = std::move(port);
  request.daemon = std::move(daemon);
  request.threads = std::move(threads);
  request.config_path = std::move(config_path);
  return start(request);
}

bool start_foreground(py::object host, py::object port, py::object config, py::object config_path) {
  auto app_module = import_server_app();
  if (!app_module) {
    say_server_app_missing();
    return false;
  }
  const std::string host_text = py_args::text(host);
  if (refuse_taken_port(host_text, port)) return false;
  const std::string url = base_url(host_text, py_args::text(port));
  say(kRule);
  say("  Vantrel ANPR Server");
  say(kRule);
  say("  Dashboard: " + url);
  say("  API Docs:  " + url + "/docs");
  say("  Threads:   " + py_args::text(config["server"]["threads"]));
  say(kRule);
  say("  Press Ctrl+C to stop\n");
  py::module_::import("os").attr("environ").attr("setdefault")("VANTREL_ANPR_STARTED_BY", "sdk-cli");
  py::object app = app_module->attr("create_app")(config);
  // As the launcher does: the server writes its configuration back to the file it was started with.
  if (py_args::truth(config_path)) {
    app.attr("config_path") = py::module_::import("os").attr("path").attr("abspath")(config_path);
  }
  app.attr("serve")(host, port);
  return true;
}

}  // namespace vt::daemon

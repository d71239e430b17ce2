// Starting a server: in the calling process, or detached (detached_ops.cpp).
#include "daemon/health_probe.hpp"
#include "daemon/module_calls.hpp"
#include "daemon/operations.hpp"
#include "daemon/server_app.hpp"

namespace py = pybind11;

namespace vt::daemon {
namespace {

const std::string kRule(60, '=');

}  // namespace

py::dict launcher_env() {
  py::dict env(py::module_::import("os").attr("environ"));
  env.attr("setdefault")("VANTREL_ANPR_STARTED_BY", "sdk-cli");
  return env;
}

bool start_server(py::object host, py::object port, py::object daemon, py::object threads,
                  py::object config_path) {
  py::object config = call::load_config(truthy(config_path) ? config_path : py::none());
  py::object server = config["server"];
  if (truthy(host)) server["host"] = host;
  if (truthy(port)) server["port"] = port;
  if (truthy(threads)) server["threads"] = threads;
  py::object effective_host = server["host"];
  py::object effective_port = server["port"];

  py::dict status = call::get_status();
  if (truthy(status["running"])) {
    say("Server already running (PID: " + text_of(status["pid"]) + ")");
    say("URL: " + base_url(text_of(effective_host), text_of(effective_port)));
    return false;
  }
  if (truthy(daemon)) return truthy(call::start_daemon(effective_host, effective_port, config_path, threads));
  return truthy(call::start_foreground(effective_host, effective_port, config));
}

bool start_foreground(py::object host, py::object port, py::object config) {
  auto app_module = import_server_app();
  if (!app_module) {
    say_server_app_missing();
    return false;
  }
  const std::string host_text = text_of(host);
  if (refuse_taken_port(host_text, as_long(port))) return false;
  const std::string url = base_url(host_text, text_of(port));
  say(kRule);
  say("  Vantrel ANPR Server");
  say(kRule);
  say("  Dashboard: " + url);
  say("  API Docs:  " + url + "/docs");
  say("  Threads:   " + text_of(config["server"]["threads"]));
  say(kRule);
  say("  Press Ctrl+C to stop\n");
  py::module_::import("os").attr("environ").attr("setdefault")("VANTREL_ANPR_STARTED_BY", "sdk-cli");
  py::object app = app_module->attr("create_app")(config);
  app.attr("serve")(host, port);
  return true;
}

}  // namespace vt::daemon

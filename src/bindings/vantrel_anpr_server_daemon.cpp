// vantrel_anpr.vantrel_anpr_server_daemon: starts, finds, stops and upgrades server processes.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/console.hpp"
#include "common/interpreter_exit.hpp"
#include "common/py_args.hpp"
#include "common/py_errors.hpp"
#include "daemon/listeners.hpp"
#include "daemon/module_calls.hpp"
#include "daemon/operations.hpp"
#include "daemon/server_table.hpp"

namespace py = pybind11;
namespace d = vt::daemon;

namespace {

// Gives each entry as a (port, pid) tuple, in the order of the input; no entries give an empty
// list.
py::list listener_list(const std::vector<d::Listener>& entries) {
  py::list list;
  for (const auto& e : entries) list.append(py::make_tuple(e.port, e.pid));
  return list;
}

// Load-time set-up: the Windows console switch, the host facilities that the operations use at
// call time (tests replace platform.system to take another platform's branch) and the two
// configuration functions and the check of the configuration a server starts on (an import failure
// of the configuration module fails the load).
void setup_module(py::module_& module) {
  // This comes before the imports, so the console is already switched if one of them prints
  // something.
  vt::console::use_utf8_on_windows();
  // Each module is stored as an attribute under its own name. These are the shared module objects,
  // so a function replaced on platform here is replaced for the whole process.
  for (const char* name : {"os", "sys", "platform"}) module.attr(name) = py::module_::import(name);
  module.attr("Path") = py::module_::import("pathlib").attr("Path");
  // This import must come before the three lines below, which take functions from the module.
  py::module_ config = py::module_::import("vantrel_anpr.vantrel_anpr_server_config");
  // These attributes hold the function objects as they are at load time. Replacing get_config_dir
  // in the configuration module later doesn't change the one stored here; it has to be replaced on
  // this module.
  module.attr("get_config_dir") = config.attr("get_config_dir");
  module.attr("load_config") = config.attr("load_config");
  module.attr("_check_start_config") = config.attr("_check_start_config");
}

}  // namespace

// The functions are bound without a GIL release at this level, so unless an operation lets go of
// the lock itself, other Python threads wait while it runs.
PYBIND11_MODULE(vantrel_anpr_server_daemon, m) {
  vt::register_error_translator();
  vt::register_exit_hook();
  m.doc() = "Server daemon: start, find, stop and upgrade Vantrel ANPR server processes.";
  // Runs after the error translator is in place and before any function is bound, so a failed
  // import ends the load early.
  setup_module(m);

  // One None object serves as the default of the optional arguments below. It reaches the C++
  // function as it is, which lets that function tell a missing value from a given one.
  auto none = py::none();
  // The path is worked out at each call, not stored at load. fsdecode turns its bytes into Python
  // text, so a folder name that isn't valid UTF-8 still gives a usable Path.
  m.def("get_pid_file", [] {
    return py::module_::import("pathlib").attr("Path")(vt::py_args::fsdecode(d::pid_file_path()));
  });
  m.def("_launcher_env", &d::launcher_env);
  // With no arguments, daemon is False and the other four are None, so nothing here fixes an
  // address or a thread count.
  m.def("start_server", &d::start_server, py::arg("host") = none, py::arg("port") = none,
        py::arg("daemon") = false, py::arg("threads") = none, py::arg("config_path") = none);
  // The target arguments are independent and optional at this level; which of them decides is
  // settled in the C++ function, not by the binding.
  m.def("stop_server", &d::stop_server, py::arg("force") = false, py::arg("target_port") = none,
        py::arg("target_pid") = none, py::arg("stop_all") = false);
  // The two single-target stops need their port or pid, while force defaults to False here as it
  // does in stop_server.
  m.def("_stop_by_port", &d::stop_by_port, py::arg("port"), py::arg("force") = false);
  m.def("_stop_by_pid", &d::stop_by_pid, py::arg("pid"), py::arg("force") = false);
  m.def("_port_for_pid", &d::port_for_pid, py::arg("pid"));
  m.def("_stop_all_servers", &d::stop_all_servers, py::arg("force") = false);
  m.def("_read_our_pid", &d::read_our_pid);
  // The port comes first in this call and the next, because the host has a default.
  // _wait_for_health and _query_version take the host first, so positional arguments can't be
  // carried over from one pair to the other.
  m.def("_is_anpr_server", &d::is_anpr_server, py::arg("port"), py::arg("host") = "127.0.0.1");
  m.def("_query_health", &d::query_health, py::arg("port"), py::arg("host") = "127.0.0.1");
  m.def("find_all_servers", &d::find_all_servers, py::arg("host") = "127.0.0.1");
  // Listener isn't registered as a Python class, so both listings pass through listener_list,
  // which turns the entries into plain tuples.
  m.def("_list_listening_ports", [] { return listener_list(d::list_listening_ports()); });
  m.def("_lsof_listeners", [] { return listener_list(d::lsof_listeners()); });
  m.def("_extract_pid_from_ss_line", [](const std::string& line) { return d::extract_pid_from_ss_line(line); },
        py::arg("line"));
  m.def("_fmt_uptime", &d::format_uptime, py::arg("seconds"));
  m.def("_print_server_table", &d::print_server_table, py::arg("servers"));
  m.def("_kill_pid_with_signal", &d::kill_pid_with_signal, py::arg("pid"), py::arg("force") = false);
  m.def("_find_pid_on_port", &d::find_pid_on_port, py::arg("port"));
  m.def("restart_server", &d::restart_server);
  m.def("get_status", &d::get_status);
  // config_path stands after kw_only and must be named: a fourth positional argument raises a
  // TypeError.
  m.def("_start_foreground", &d::start_foreground, py::arg("host"), py::arg("port"), py::arg("config"),
        py::kw_only(), py::arg("config_path") = none);
  // Here config_path may be positional, but threads and working_dir must be named.
  m.def("_start_daemon", &d::start_daemon, py::arg("host"), py::arg("port"), py::arg("config_path") = none,
        py::kw_only(), py::arg("threads") = none, py::arg("working_dir") = none);
  m.def("get_running_version", &d::get_running_version);
  m.def("get_installed_version", &d::get_installed_version);
  // All three arguments default to None, so an upgrade can be asked for without repeating the
  // address.
  m.def("upgrade_server", &d::upgrade_server, py::arg("host") = none, py::arg("port") = none,
        py::arg("pip_args") = none);
  // Keeps the same parameters, order and defaults as _start_daemon, so a call written for one fits
  // the other; a change to one signature belongs in both.
  m.def("_start_daemon_raw", &d::start_daemon_raw, py::arg("host"), py::arg("port"),
        py::arg("config_path") = none, py::kw_only(), py::arg("threads") = none, py::arg("working_dir") = none);
  m.def("_kill_pid", &d::kill_pid, py::arg("pid"));
  // Host and port are required here, and only the timeout has a default.
  m.def("_wait_for_health", &d::wait_for_health, py::arg("host"), py::arg("port"), py::arg("timeout") = 120);
  m.def("_query_version", &d::query_version, py::arg("host"), py::arg("port"));
  m.def("_is_process_alive", &d::is_process_alive, py::arg("pid"));
}

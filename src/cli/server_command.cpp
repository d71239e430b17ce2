#include "cli/server_command.hpp"

#include <string>

#include "cli/daemon_ops.hpp"
#include "cli/py_util.hpp"
#include "cli/server_help.hpp"
#include "cli/server_status.hpp"
#include "common/py_args.hpp"

namespace py = pybind11;

namespace vt::cli {
namespace {

enum class HostMessage { Long, Short };

// True when the host looks like a port number (digits alone, of any script, once the white space
// around it is removed); then the refusal has been printed.
bool refuse_port_as_host(py::handle host, HostMessage message) {
  if (host.is_none()) return false;
  py::str stripped = py::str(host).attr("strip")();
  if (py::len(stripped) == 0 || !py_args::truth(stripped.attr("isdigit")())) return false;
  const std::string typed = py_args::text(host);
  const std::string quoted = py_args::text(py::repr(host));
  if (message == HostMessage::Long) {
    print_line("\n\u2717 Invalid --host value: " + quoted);
    print_line("   '" + typed + "' looks like a port number, not a hostname.");
    print_line("   Did you mean: vt-anpr server start --port " + typed + " ?");
    print_line("   Valid --host examples: 127.0.0.1, localhost, 0.0.0.0, 192.168.1.10");
  } else {
    print_line("\n\u2717 Invalid --host: " + quoted + ". Did you mean --port " + typed + "?");
  }
  return true;
}

py::object field(py::handle args, const char* name) { return attr_or(args, name, py::none()); }

py::object flag(py::handle args, const char* name) { return attr_or(args, name, py::bool_(false)); }

void list_servers(const DaemonOps& ops) {
  py::object servers = ops.find_all_servers();
  if (!py_args::truth(servers)) {
    print_line("\nNo ANPR servers running.");
    return;
  }
  ops.print_server_table(servers);
}

void call_handler(const char* name, py::handle args) { cli_module().attr(name)(args); }

bool is_zero(py::handle value) { return !value.is_none() && !py_args::truth(value); }

// The daemon's stop reads a port or pid of 0 as "not given" and would stop the current
// configuration's server, yet 0 names no server: such a target, when it is the one that decides
// (the port before the pid), goes to the stop by port or by pid itself, which finds nothing there.
void stop_server(const DaemonOps& ops, py::handle args) {
  using py::arg;
  py::object force = flag(args, "force"), port = field(args, "target_port"), pid = field(args, "target_pid");
  if (!py_args::truth(flag(args, "stop_all"))) {
    py::module_ daemon = py::module_::import(kDaemonModuleName);
    if (is_zero(port)) {
      daemon.attr("_stop_by_port")(port, arg("force") = force);
      return;
    }
    if (port.is_none() && is_zero(pid)) {
      daemon.attr("_stop_by_pid")(pid, arg("force") = force);
      return;
    }
  }
  ops.stop_server(arg("force") = force, arg("target_port") = port, arg("target_pid") = pid,
                  arg("stop_all") = flag(args, "stop_all"));
}

}  // namespace

void cmd_server(py::handle args) {
  py::object sub = field(args, "server_command");
  if (sub.is_none() || !py_args::truth(sub)) {
    print_line(kServerHelp);
    return;
  }
  const auto ops = bind_daemon_ops();
  if (!ops) return;

  using py::arg;
  const std::string word = py_args::text(sub);
  if (word == "start") {
    if (refuse_port_as_host(field(args, "host"), HostMessage::Long)) return;
    ops->start_server(arg("host") = field(args, "host"), arg("port") = field(args, "port"),
                      arg("daemon") = flag(args, "daemon"), arg("threads") = field(args, "threads"),
                      arg("config_path") = field(args, "config"));
  } else if (word == "stop") {
    stop_server(*ops, args);
  } else if (word == "restart") {
    if (refuse_port_as_host(field(args, "host"), HostMessage::Short)) return;
    ops->restart_server(arg("host") = field(args, "host"), arg("port") = field(args, "port"),
                        arg("threads") = field(args, "threads"));
  } else if (word == "upgrade") {
    if (refuse_port_as_host(field(args, "host"), HostMessage::Short)) return;
    ops->upgrade_server(arg("host") = field(args, "host"), arg("port") = field(args, "port"),
                        arg("pip_args") = field(args, "pip_args"));
  } else if (word == "status") {
    server_status(*ops);
  } else if (word == "list") {
    list_servers(*ops);
  } else if (word == "detect") {
    call_handler("cmd_server_detect", args);
  } else if (word == "health") {
    call_handler("cmd_server_health", args);
  } else if (word == "mmc") {
    call_handler("cmd_server_mmc", args);
  } else if (word == "region") {
    call_handler("cmd_server_region", args);
  } else if (word == "logs") {
    server_logs(*ops, args);
  }
}

}  // namespace vt::cli

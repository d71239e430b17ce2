// Stopping servers (by port, by pid, all of them, or the one of the current configuration) and
// restarting the current one on the configuration file that it was launched with. Only processes
// that answer as servers of this system are ended, unless the caller names a pid and forces it.
#include <string>

#include "common/child_process.hpp"
#include "common/errors.hpp"
#include "common/py_args.hpp"
#include "daemon/launch_command.hpp"
#include "daemon/module_calls.hpp"
#include "daemon/operations.hpp"
#include "daemon/pid_file.hpp"
#include "daemon/server_start.hpp"
#include "daemon/start_config.hpp"

namespace py = pybind11;

namespace vt::daemon {
namespace {

constexpr const char* kLoopback = "127.0.0.1";

std::string str(long value) { return std::to_string(value); }

bool set(const std::optional<long>& value) { return value && *value != 0; }

void remove_our_pid_file() { remove_pid_file(call::pid_file()); }

// After an end request: true when the process is gone; otherwise says so (the pid file then stays).
bool ended(long pid) {
  if (!call::is_process_alive(pid)) return true;
  say("Failed to stop server (PID: " + str(pid) + ") — the process is still running.");
  return false;
}

// Ends the process; true once it is gone.
bool end(long pid, bool force) {
  call::kill_pid_with_signal(pid, force);
  return ended(pid);
}

struct Server {
  long pid;
  long port;
};

// The first steps of a stop without a target, decided from the servers of ours that listen and
// from the pid file. Two or more servers: `chosen` is the first one marked ours, if any. Fewer:
// `chosen` is the live server of ours that the pid file names; `stale` a live process that it
// names which is no server of ours.
struct ListedChoice {
  py::list servers;
  std::string pid_path;
  std::optional<Server> chosen;
  std::optional<long> stale;

  bool several() const { return py::len(servers) >= 2; }
};

ListedChoice listed_choice() {
  ListedChoice choice{call::find_all_servers(), {}, std::nullopt, std::nullopt};
  if (choice.several()) {
    for (py::handle server : choice.servers) {
      if (!py_args::truth(server["ours"])) continue;
      choice.chosen = Server{as_long(server["pid"]), as_long(server["port"])};
      break;
    }
    return choice;
  }
  choice.pid_path = call::pid_file();
  std::optional<long> pid = read_pid_file(choice.pid_path).pid;
  if (set(pid) && call::is_process_alive(*pid)) {
    std::optional<long> port = call::port_for_pid(*pid);
    if (port && call::is_anpr_server(*port, kLoopback)) {
      choice.chosen = Server{*pid, *port};
    } else {
      choice.stale = pid;
    }
  }
  return choice;
}

// The last step: the listener on the port of the default configuration, and whether it answers
// as a server of ours (asked only when there is one); or why that configuration names no port.
struct PortChoice {
  long port = 0;
  std::optional<long> owner;
  bool ours = false;
  std::optional<std::string> problem;
};

PortChoice port_choice() {
  CheckedStart address = configured_address();
  if (address.problem) return {0, std::nullopt, false, address.problem};
  const long port = as_long(address.port());
  std::optional<long> owner = call::find_pid_on_port(port);
  return {port, owner, set(owner) && call::is_anpr_server(port, kLoopback), std::nullopt};
}

// The process that a stop without a target ends, when it ends one.
std::optional<long> default_stop_target() {
  ListedChoice listed = listed_choice();
  if (listed.chosen) return listed.chosen->pid;
  if (listed.several()) return std::nullopt;
  PortChoice on_port = port_choice();
  if (on_port.ours) return on_port.owner;
  return std::nullopt;
}

bool stop_marked(const ListedChoice& listed, bool force) {
  call::print_server_table(listed.servers);
  say("");
  if (!listed.chosen) {
    say("None marked as current config. Use --port, --pid, or --all.");
    return false;
  }
  const auto [pid, port] = *listed.chosen;
  say("Stopping current config server (PID " + str(pid) + ", port " + str(port) + ")...");
  if (!end(pid, force)) return false;
  remove_our_pid_file();
  say("Server stopped (PID: " + str(pid) + ")");
  say("\nTip: use --all to stop all, or --port/--pid to target a specific one.");
  return true;
}

// The server that the pid file names: stopped (true), or nothing to stop there (nothing).
std::optional<bool> stop_recorded(const ListedChoice& listed, bool force) {
  if (listed.chosen) {
    const auto [pid, port] = *listed.chosen;
    if (!end(pid, force)) return false;
    remove_pid_file(listed.pid_path);
    say("Server stopped (PID: " + str(pid) + ", port " + str(port) + ")");
    return true;
  }
  if (listed.stale) say("Stale pid-file (PID " + str(*listed.stale) + " is not an ANPR server) — clearing it.");
  remove_pid_file(listed.pid_path);
  return std::nullopt;
}

bool stop_on_configured_port(const PortChoice& on_port, bool force) {
  if (on_port.problem) {
    say("Error: " + *on_port.problem);
    return false;
  }
  const long port = on_port.port;
  if (!set(on_port.owner)) {
    say("Server is not running");
    return false;
  }
  const long owner = *on_port.owner;
  if (!on_port.ours) {
    say("Port " + str(port) + " is in use by another application (PID " + str(owner) + ").");
    say("Refusing to kill a non-ANPR process.");
    say("(If you're sure, use: vt-anpr server stop --pid " + str(owner) + " --force)");
    return false;
  }
  if (!end(owner, force)) return false;
  say("Server stopped (PID: " + str(owner) + ", found on port " + str(port) + ")");
  return true;
}

// Removes the pid file when it names this pid.
void forget_if_recorded(long pid) {
  if (call::read_our_pid() == pid) remove_our_pid_file();
}

}  // namespace

bool stop_server(py::object force, py::object target_port, py::object target_pid, py::object stop_all) {
  const bool forced = py_args::truth(force);
  if (py_args::truth(stop_all)) return py_args::truth(call::stop_all_servers(forced));
  if (py_args::truth(target_port)) return py_args::truth(call::stop_by_port(target_port, forced));
  if (py_args::truth(target_pid)) return py_args::truth(call::stop_by_pid(target_pid, forced));
  ListedChoice listed = listed_choice();
  if (listed.several()) return stop_marked(listed, forced);
  if (auto stopped = stop_recorded(listed, forced)) return *stopped;
  return stop_on_configured_port(port_choice(), forced);
}

bool stop_by_port(py::object port_arg, bool force) {
  // 0 names no port (nothing listens there); a number outside the ports names none either.
  if (py_args::truth(port_arg)) {
    if (auto range = port_out_of_range(port_arg)) {
      say("Error: Port " + py_args::text(port_arg) + " " + *range + ".");
      return false;
    }
  }
  const long port = as_long(port_arg);
  std::optional<long> owner = call::find_pid_on_port(port);
  if (!set(owner)) {
    say("No server found on port " + str(port) + ".");
    return false;
  }
  if (!call::is_anpr_server(port, kLoopback)) {
    say("No ANPR server found on port " + str(port) + ".");
    say("(Port " + str(port) + " is in use by another application — refusing to kill PID " + str(*owner) + ")");
    return false;
  }
  if (!end(*owner, force)) return false;
  forget_if_recorded(*owner);
  say("Server stopped (PID: " + str(*owner) + ", port " + str(port) + ")");
  return true;
}

bool stop_by_pid(py::object pid_arg, bool force) {
  // A number beyond any process id names no process.
  std::optional<long> number = whole_long(pid_arg);
  if (!number || !call::is_process_alive(*number)) {
    say("No process found with PID " + py_args::text(pid_arg) + ".");
    return false;
  }
  const long pid = *number;
  std::optional<long> port = call::port_for_pid(pid);
  if (!port || !call::is_anpr_server(*port, kLoopback)) {
    if (!force) {
      say("PID " + str(pid) + " is not an ANPR server — refusing to kill.");
      say("(Use --force to override, but double-check the PID first:");
      say("   ps -p " + str(pid) + " -o pid,user,command )");
      return false;
    }
    say("⚠️  PID " + str(pid) + " is not a known ANPR server, killing anyway (--force).");
  }
  if (!end(pid, force)) return false;
  forget_if_recorded(pid);
  say("Server stopped (PID: " + str(pid) + (set(port) ? ", port " + str(*port) : "") + ")");
  return true;
}

bool stop_all_servers(bool force) {
  py::list servers = call::find_all_servers();
  const size_t count = py::len(servers);
  if (count == 0) {
    say("No ANPR servers running.");
    return false;
  }
  say("Stopping " + std::to_string(count) + " server(s)...");
  size_t failed = 0;
  for (py::handle server : servers) {
    long pid = as_long(server["pid"]);
    std::string where = " (port " + py_args::text(server["port"]) + ")";
    call::kill_pid_with_signal(pid, force);
    if (call::is_process_alive(pid)) {
      ++failed;
      say("  Failed to stop PID " + str(pid) + where);
    } else {
      say("  Stopped PID " + str(pid) + where);
    }
  }
  if (failed == 0) {
    remove_our_pid_file();
    say("All " + std::to_string(count) + " server(s) stopped.");
    return true;
  }
  if (auto recorded = call::read_our_pid(); !set(recorded) || !call::is_process_alive(*recorded)) remove_our_pid_file();
  say("Stopped " + std::to_string(count - failed) + " of " + std::to_string(count) + " server(s).");
  return false;
}

py::object restart_server(const py::args& args, const py::kwargs& options) {
  // Checked before anything is stopped: a restart that cannot start must not stop the server.
  if (py::len(args) != 0) {
    size_t n = py::len(args);
    vt::raise(ErrorKind::Type, "restart_server() takes 0 positional arguments but " + std::to_string(n) +
                                   (n == 1 ? " was given" : " were given"));
  }
  for (auto [key, value] : options) {
    std::string name = py_args::text(key);
    if (name == "daemon") vt::raise(ErrorKind::Type, "start_server() got multiple values for keyword argument 'daemon'");
    if (name != "host" && name != "port" && name != "threads" && name != "config_path")
      vt::raise(ErrorKind::Type, "start_server() got an unexpected keyword argument '" + name + "'");
  }
  std::optional<long> target = default_stop_target();
  auto refuse = [&](const std::string& line) {
    say("Error: " + line);
    if (target) say("Server not restarted: it keeps running (PID " + str(*target) + ").");
    return py::bool_(false);
  };
  auto option = [&](const char* name) { return options.contains(name) ? options[name] : py::object(py::none()); };
  // A file that the caller names is the caller's, wherever the new server starts.
  py::object named_config = given(option("config_path"));
  if (!named_config.is_none()) named_config = py::module_::import("os").attr("path").attr("abspath")(named_config);
  // The new server runs on the configuration file that the one about to be stopped was launched
  // with (the default file when none), unless the caller names one; its host, port and threads
  // options still override the file. It starts in the old server's working folder, read before
  // anything is stopped, so that every relative path of its configuration (the history above all)
  // means what it meant. Before that server is stopped, the configuration of the new one is
  // checked as the start reads it, and must read, with model settings that the factories take, so
  // that no server on other settings, or without models, takes the place of the one that runs;
  // its port must be free or held by that server.
  py::object launch_config = named_config;
  std::optional<std::string> working_dir;
  if (target) {
    if (!options.contains("config_path")) launch_config = launch_config_path(*target);
    working_dir = working_dir_of(*target);
    CheckedStart next = check_start(launch_config, given(option("host")), given(option("port")),
                                    given(option("threads")), ConfigFile::Required, CheckScope::Replacement,
                                    working_dir);
    if (next.problem) return refuse(*next.problem);
    if (auto problem = listen_problem(next, target)) return refuse(*problem);
  }
  // A stop without a target looks for the server of the current configuration on the default
  // configuration's address, which must read.
  if (auto problem = configured_address().problem) return refuse(*problem);
  call::stop_server();
  proc::sleep_interruptible(1.0);
  // The new server is judged by the port it binds: the one it replaces has gone, and a server of
  // this system elsewhere (on the default configuration's port too) neither keeps it from starting
  // nor is touched.
  StartRequest request;
  request.host = option("host");
  request.port = option("port");
  request.daemon = py::bool_(true);
  request.threads = option("threads");
  request.config_path = launch_config;
  request.running = RunningTest::PortToBind;
  request.working_dir = working_dir;
  return py::bool_(start(request));
}

}  // namespace vt::daemon

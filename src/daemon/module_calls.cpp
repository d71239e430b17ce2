/*
 * Forwards C++ calls to attributes of the Python daemon module and turns the results back into C++
 * values. A call looks its attribute up through module_attr, invokes it, and passes the result
 * through a converter such as listeners_of, optional_long or py_args::truth, or hands the Python
 * object on. Nothing is cached between calls, which is what lets a replaced attribute take effect
 * at once. Callers must hold the GIL, and an exception raised in Python comes out as a pybind11
 * exception.
 */
#include "daemon/module_calls.hpp"

#include "common/console.hpp"
#include "common/py_args.hpp"

namespace py = pybind11;

namespace vt::daemon {
namespace {

// Each entry may be a tuple or another sequence, with the port first and the pid second. Both go
// through as_long, so ("8000", 41) becomes {8000, 41}; an entry with fewer than two items raises.
std::vector<Listener> listeners_of(py::handle entries) {
  std::vector<Listener> listeners;
  for (py::handle entry : entries) {
    py::tuple pair = py::reinterpret_borrow<py::object>(entry);
    listeners.push_back({as_long(pair[0]), as_long(pair[1])});
  }
  return listeners;
}

}  // namespace

// Once the module is loaded, the import is only a lookup in sys.modules. Keeping the returned
// attribute in a static would bypass later replacements.
py::object module_attr(const char* name) { return py::module_::import(kModuleName).attr(name); }

// Asks Python instead of testing compile-time macros, so the answer can change between calls.
// Names besides the two compared here, "Linux" among them, give Other.
Platform current_platform() {
  std::string name = py::module_::import("platform").attr("system")().cast<std::string>();
  if (name == "Windows") return Platform::Windows;
  if (name == "Darwin") return Platform::Darwin;
  return Platform::Other;
}

namespace call {

std::string config_dir() { return py_args::fspath(module_attr("get_config_dir")()); }

py::tuple check_start_config(py::handle path, py::handle host, py::handle port, py::handle threads, bool address_only,
                             bool models, bool file_required, const std::optional<std::string>& working_dir) {
  py::dict named;
  named["address_only"] = address_only;
  named["file_required"] = file_required;
  named["models"] = models;
  // With nullopt the keyword is left out altogether, so the Python function's own default applies;
  // an empty string is still passed.
  if (working_dir) named["working_dir"] = py_args::fsdecode(*working_dir);
  return module_attr("_check_start_config")(path, host, port, threads, **named);
}

std::string pid_file() { return py_args::fspath(module_attr("get_pid_file")()); }

std::optional<long> read_our_pid() { return optional_long(module_attr("_read_our_pid")()); }

std::vector<Listener> list_listening_ports() { return listeners_of(module_attr("_list_listening_ports")()); }

std::vector<Listener> lsof_listeners() { return listeners_of(module_attr("_lsof_listeners")()); }

std::optional<long> find_pid_on_port(long port) { return optional_long(module_attr("_find_pid_on_port")(port)); }

std::optional<long> port_for_pid(long pid) { return optional_long(module_attr("_port_for_pid")(pid)); }

bool is_process_alive(long pid) { return py_args::truth(module_attr("_is_process_alive")(pid)); }

void kill_pid(long pid) { module_attr("_kill_pid")(pid); }

void kill_pid_with_signal(long pid, bool force) { module_attr("_kill_pid_with_signal")(pid, force); }

py::object query_health(long port, const std::string& host) { return module_attr("_query_health")(port, host); }

bool is_anpr_server(long port, const std::string& host) {
  return py_args::truth(module_attr("_is_anpr_server")(port, host));
}

py::object query_version(const std::string& host, long port) { return module_attr("_query_version")(host, port); }

// A result that already is a list is handed on as the same object; another iterable is copied into
// a new list.
py::list find_all_servers() { return py::list(module_attr("find_all_servers")()); }

void print_server_table(py::handle servers) { module_attr("_print_server_table")(servers); }

py::dict get_status() { return module_attr("get_status")(); }

py::dict launcher_env() { return module_attr("_launcher_env")(); }

py::object get_installed_version() { return module_attr("get_installed_version")(); }

py::object get_running_version() { return module_attr("get_running_version")(); }

py::object start_daemon(py::handle host, py::handle port, py::handle config_path, py::handle threads,
                        const std::optional<std::string>& working_dir) {
  py::dict named;
  if (py_args::truth(threads)) named["threads"] = threads;
  if (working_dir) named["working_dir"] = py_args::fsdecode(*working_dir);
  return module_attr("_start_daemon")(host, port, config_path, **named);
}

// Passes no `threads`, so the module function's default for it applies. A result of None becomes
// nullopt.
std::optional<long> start_daemon_raw(py::handle host, py::handle port, py::handle config_path,
                                     const std::optional<std::string>& working_dir) {
  py::dict named;
  if (working_dir) named["working_dir"] = py_args::fsdecode(*working_dir);
  return optional_long(module_attr("_start_daemon_raw")(host, port, config_path, **named));
}

py::object start_foreground(py::handle host, py::handle port, py::handle config, py::handle config_path) {
  // Fetched once, so both forms of the call below reach the same function.
  py::object start = module_attr("_start_foreground");
  if (py_args::truth(config_path)) return start(host, port, config, py::arg("config_path") = config_path);
  return start(host, port, config);
}

bool wait_for_health(py::handle host, py::handle port, double timeout) {
  return py_args::truth(module_attr("_wait_for_health")(host, port, py::arg("timeout") = timeout));
}

py::object stop_server() { return module_attr("stop_server")(); }

py::object stop_by_port(py::handle port, bool force) { return module_attr("_stop_by_port")(port, force); }

py::object stop_by_pid(py::handle pid, bool force) { return module_attr("_stop_by_pid")(pid, force); }

py::object stop_all_servers(bool force) { return module_attr("_stop_all_servers")(force); }

}  // namespace call

void say(std::string_view line) {
  // The line end is joined on first so that text and newline go out in a single write.
  std::string text(line);
  text += '\n';
  console::write_stdout(text);
}

void say_partial(std::string_view text) { console::write_stdout(text, true); }

// Only None means nothing; 0 stays a value, and anything else must convert to an integer or
// as_long raises.
std::optional<long> optional_long(py::handle value) {
  if (value.is_none()) return std::nullopt;
  return as_long(value);
}

// Converts as Python's int() does: "8000" gives 8000 and 8000.9 gives 8000. None or text that is
// no number raises, and so does a value too large for long.
long as_long(py::handle value) { return py::int_(py::reinterpret_borrow<py::object>(value)).cast<long>(); }

}  // namespace vt::daemon

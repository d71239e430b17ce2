#include "daemon/start_config.hpp"

#include "common/py_args.hpp"
#include "daemon/launch_command.hpp"
#include "daemon/module_calls.hpp"
#include "daemon/port_check.hpp"
#include "daemon/process_control.hpp"

namespace py = pybind11;

namespace vt::daemon {
namespace {

constexpr long kMaxPort = 65535;

bool held_by(long owner, long replaced) {
  if (owner == replaced) return true;
  auto session = session_of(owner);
  return session && *session == replaced;
}

}  // namespace

py::object CheckedStart::host() const { return config["server"]["host"]; }

py::object CheckedStart::port() const { return config["server"]["port"]; }

CheckedStart check_start(py::handle config_path, py::handle host, py::handle port, py::handle threads,
                         ConfigFile file, CheckScope scope, const std::optional<std::string>& working_dir) {
  CheckedStart checked;
  try {
    py::tuple result = call::check_start_config(config_path, host, port, threads, scope == CheckScope::Address,
                                                scope == CheckScope::Replacement, file == ConfigFile::Required,
                                                working_dir);
    checked.config = result[0];
    py::object origins = result[1];
    checked.host_origin = py_args::text(origins["host"]);
    checked.port_origin = py_args::text(origins["port"]);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    checked.config = py::none();
    checked.problem = py_args::text(e.value());
  }
  return checked;
}

CheckedStart configured_address(ConfigFile file) {
  return check_start(py::none(), py::none(), py::none(), py::none(), file, CheckScope::Address);
}

py::object launch_config_path(long pid) {
  auto path = launch_config_of(pid);
  return path ? py::object(py_args::fsdecode(*path)) : py::object(py::none());
}

py::object given(py::handle value) {
  return py_args::truth(value) ? py::reinterpret_borrow<py::object>(value) : py::object(py::none());
}

std::optional<long> whole_long(py::handle value) {
  py::int_ number(py::reinterpret_borrow<py::object>(value));
  int overflow = 0;
  long result = PyLong_AsLongAndOverflow(number.ptr(), &overflow);
  if (overflow != 0) return std::nullopt;
  if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
  return result;
}

std::optional<std::string> port_out_of_range(py::handle port) {
  auto number = whole_long(port);
  if (number && *number >= 1 && *number <= kMaxPort) return std::nullopt;
  return "is out of range (1 to " + std::to_string(kMaxPort) + ")";
}

std::optional<PortProblem> port_problem(const std::string& host, py::handle port, std::optional<long> replaced) {
  if (auto range = port_out_of_range(port)) return PortProblem{*range, false};
  const long number = *whole_long(port);
  const ListenProbe probe = probe_listen(host, number);
  switch (probe.outcome) {
    case ListenProbe::Outcome::Free:
      return std::nullopt;
    case ListenProbe::Outcome::Failed:
      return PortProblem{"cannot be opened on " + host + ": " + probe.error, true};
    case ListenProbe::Outcome::InUse:
      break;
  }
  std::optional<long> owner = call::find_pid_on_port(number);
  if (owner && *owner != 0 && replaced && held_by(*owner, *replaced)) return std::nullopt;
  std::string text = "is already in use";
  if (owner && *owner != 0) text += " (PID " + std::to_string(*owner) + ")";
  return PortProblem{text, false};
}

std::optional<std::string> listen_problem(const CheckedStart& checked, std::optional<long> replaced) {
  py::object port = checked.port();
  auto problem = port_problem(py_args::text(checked.host()), port, replaced);
  if (!problem) return std::nullopt;
  const std::string& origin = problem->about_host ? checked.host_origin : checked.port_origin;
  return origin + ": port " + py_args::text(port) + " " + problem->text;
}

}  // namespace vt::daemon

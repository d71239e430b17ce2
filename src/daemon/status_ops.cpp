// The authoritative status of the server of the current configuration.
#include "common/errors.hpp"
#include "common/py_args.hpp"
#include "daemon/health_probe.hpp"
#include "daemon/module_calls.hpp"
#include "daemon/operations.hpp"
#include "daemon/pid_file.hpp"
#include "daemon/running_server.hpp"
#include "daemon/start_config.hpp"

namespace py = pybind11;

namespace vt::daemon {

std::optional<long> running_server(const std::string& host, long port, std::optional<long> recorded) {
  std::optional<long> owner = call::find_pid_on_port(port);
  std::optional<long> candidate = owner && *owner != 0 ? owner : recorded;
  if (candidate && *candidate != 0 && call::is_process_alive(*candidate) && call::is_anpr_server(port, host)) {
    return candidate;
  }
  return std::nullopt;
}

py::dict get_status() {
  // The server of the default configuration: without a usable address there is none to ask.
  CheckedStart address = configured_address();
  if (address.problem) vt::raise(ErrorKind::Value, *address.problem);
  py::object host = address.host();
  py::object port = address.port();
  const std::string host_text = py_args::text(host);
  const long port_number = as_long(port);

  const std::string pid_path = call::pid_file();
  PidFileContent file = read_pid_file(pid_path);
  if (file.present && !file.pid) remove_pid_file(pid_path);

  std::optional<long> server = running_server(host_text, port_number, file.pid);
  const bool running = server.has_value();

  // A server still starting has a live process but no answer yet: its pid file stays until that
  // process is gone.
  if (!running && file.pid && (*file.pid == 0 || !call::is_process_alive(*file.pid))) remove_pid_file(pid_path);

  py::dict status;
  status["running"] = running;
  status["pid"] = running ? py::object(py::int_(*server)) : py::none();
  status["host"] = host;
  status["port"] = port;
  status["url"] = base_url(host_text, py_args::text(port));
  return status;
}

}  // namespace vt::daemon

// The pid file, the health probe and identity test, and the discovery of every running server.
#include "common/py_args.hpp"
#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/py_json.hpp"
#include "daemon/health_probe.hpp"
#include "daemon/module_calls.hpp"
#include "daemon/operations.hpp"
#include "daemon/pid_file.hpp"
#include "daemon/server_table.hpp"
#include "daemon/start_config.hpp"

namespace py = pybind11;

namespace vt::daemon {
namespace {

constexpr double kHealthTimeout = 3.0;
constexpr double kVersionTimeout = 5.0;
constexpr const char* kServerId = "vantrel-anpr";

// The uptime text of whatever a reply sent as its uptime: numbers as they are, anything else as 0.
std::string uptime_text(py::handle uptime) {
  double seconds = 0;
  // A Python bool passes PyLong_Check, so True counts as 1 second. An int too large for a double
  // makes PyFloat_AsDouble set an OverflowError; it is cleared here, since an error left pending
  // would surface in some later Python call.
  if (PyLong_Check(uptime.ptr()) || PyFloat_Check(uptime.ptr())) {
    seconds = PyFloat_AsDouble(uptime.ptr());
    if (PyErr_Occurred()) {
      PyErr_Clear();
      seconds = 0;
    }
  }
  // A number that format_uptime refuses with vt::Error gets the text for 0, so one odd reply does
  // not end the listing.
  try {
    return format_uptime(seconds);
  } catch (const vt::Error&) {
    return format_uptime(0);
  }
}

}  // namespace

std::string pid_file_path() {
  std::string dir = call::config_dir();
  return dir.empty() || dir.back() == '/' ? dir + "server.pid" : dir + "/server.pid";
}

std::optional<long> read_our_pid() { return read_pid_file(call::pid_file()).pid; }

py::object query_health(long port, const std::string& host) {
  auto reply = fetch_health(host, std::to_string(port), kHealthTimeout);
  return reply ? vt::json::to_python(*reply) : py::none();
}

bool is_anpr_server(long port, const std::string& host) {
  auto reply = fetch_health(host, std::to_string(port), kHealthTimeout);
  if (!reply || !reply->is_object()) return false;
  auto id = reply->find("server_id");
  return id != reply->end() && id->is_string() && id->get<std::string>() == kServerId;
}

py::object query_version(const std::string& host, long port) {
  auto reply = fetch_health(host, std::to_string(port), kVersionTimeout);
  // A version that is present is passed on whatever its type; "unknown" stands for no reply, a
  // reply that is not an object, or one without the key.
  if (reply && reply->is_object() && reply->contains("version")) return vt::json::to_python((*reply)["version"]);
  return py::str("unknown");
}

py::list find_all_servers(const std::string& host) {
  std::optional<long> our_pid = call::read_our_pid();
  // Without a pid file the configured port marks the server of ours; a configuration whose address
  // cannot be used marks none that way.
  CheckedStart address = configured_address();
  py::object our_port = address.problem ? py::object(py::none()) : address.port();
  py::list servers;
  for (const auto& [port, pid] : call::list_listening_ports()) {
    py::object health = call::query_health(port, host);
    // A listening port can belong to some other program: query_health gives None when there is no
    // usable reply, and a list or number has no get, so only a non-empty dict goes on.
    if (!py::isinstance<py::dict>(health) || py::len(health) == 0) continue;
    if (!health.attr("get")("server_id").equal(py::str(kServerId))) continue;
    py::object uptime = health.attr("get")("uptime", 0);
    // A nonzero pid from the pid file decides alone: a server on the configured port under another
    // pid is then not ours. Otherwise the port is compared, and the None of an unusable address
    // equals no port.
    bool ours = our_pid && *our_pid != 0 ? pid == *our_pid : py::int_(port).equal(our_port);
    py::dict server;
    server["pid"] = pid;
    server["port"] = port;
    server["version"] = health.attr("get")("version", "?");
    server["uptime"] = uptime;
    server["uptime_str"] = uptime_text(uptime);
    server["ours"] = ours;
    servers.append(server);
  }
  return servers;
}

void print_server_table(py::handle servers) {
  std::vector<TableRow> rows;
  for (py::handle s : servers) {
    // The first four keys must be there or the lookup raises; a missing "ours" reads as None and
    // so as false.
    rows.push_back({py_args::text(s["pid"]), py_args::text(s["port"]), py_args::text(s["version"]), py_args::text(s["uptime_str"]),
                    py_args::truth(s.attr("get")("ours"))});
  }
  console::write_stdout(format_server_table(rows));
}

}  // namespace vt::daemon

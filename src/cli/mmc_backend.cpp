#include "cli/mmc_commands.hpp"
#include "cli/py_util.hpp"
#include "cli/server_client.hpp"
#include "cli/server_replies.hpp"
#include "common/errors.hpp"
#include "common/py_args.hpp"
#include "common/py_text.hpp"

namespace py = pybind11;

namespace vt::cli {
namespace {

constexpr const char* kConfigModule = "vantrel_anpr.vantrel_anpr_server_config";

// The configured back end: mmc.backend as stored, "cloud" when the section or the key is missing.
py::object configured_backend(const py::object& config) {
  py::object mmc = config.attr("get")("mmc");
  if (!py::isinstance<py::dict>(mmc) || !mmc.contains("backend")) return py::str("cloud");
  return mmc["backend"];
}

// The configuration file, when it exists and cannot be read: then it is not written over.
bool unreadable(const std::string& path, py::error_already_set& failure) {
  py::module_ os = py::module_::import("os");
  if (!py_args::truth(os.attr("path").attr("exists")(path))) return false;
  return !failure.matches(PyExc_OSError) ||
         !py_args::truth(os.attr("access")(path, os.attr("R_OK")));
}

// Asks a server on this machine to switch at once; says what came of it.
void switch_live(const std::string& choice, py::handle args) {
  const std::string address = server_address(args);
  const std::string unreachable =
      "   (No running server on " + address + " \u2014 change applies on next `vt-anpr server start`.)";
  const auto not_confirmed = [](const std::string& reason) {
    return "   \u26a0\ufe0f  Live switch not confirmed (" + reason + "); check server logs.";
  };
  ServerCall call;
  call.url = "http://" + address + "/api/mmc/backend";
  call.method = "PUT";
  call.data = json::Json::object();
  call.data["backend"] = choice;
  call.timeout = py::cast<double>(cli_module().attr("_LIVE_SWITCH_TIMEOUT"));
  json::Json reply;
  try {
    reply = server_api(call);
  } catch (const ServerRequestError& e) {
    if (e.status() != 0 || e.timed_out()) {
      print_line(not_confirmed(e.what()));
    } else {
      print_line(unreachable);
    }
    return;
  } catch (const vt::Error& e) {
    print_line(e.kind() == ErrorKind::Timeout ? not_confirmed(e.what()) : unreachable);
    return;
  } catch (...) {
    rethrow_if_interrupt();
    print_line(unreachable);
    return;
  }
  if (reply.is_object() && member_truthy(reply, "success")) {
    print_line("   \u21bb Live server switched to '" + member_text(reply, "backend", choice) + "' (no restart needed).");
  } else {
    print_line("   \u26a0\ufe0f  Live switch reported failure; check server logs.");
  }
}

}  // namespace

void cmd_mmc_backend(py::handle args) {
  py::module_ config_module = py::module_::import(kConfigModule);
  const py::object config = config_module.attr("load_config")();
  const py::object current = configured_backend(config);

  py::object backend = attr_or(args, "backend", py::none());
  if (backend.is_none() || !py_args::truth(backend)) {
    print_line("\nCurrent MMC backend: " + py_args::text(current));
    print_line("Switch with: vt-anpr mmc-backend <cloud|local>");
    return;
  }
  const std::string choice = py_args::text(backend.attr("lower")());
  if (choice != "cloud" && choice != "local") {
    print_line("\u2717 backend must be 'cloud' or 'local'");
    return;
  }
  // Only the back end changes in the file: what the file holds stays, values from ANPR_
  // variables (such as the service secret) are not written, and an unreadable file is refused.
  try {
    config_module.attr("_write_mmc_backend")(choice);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    const std::string path = py_args::fspath(config_module.attr("get_config_dir")().attr("__truediv__")("server_config.yaml"));
    if (!unreadable(path, e)) throw;
    print_line("\n\u2717 Not changed: " + path + " could not be read (" + py_args::text(e.value()) + ").");
    print_line("   Fix or remove that file, then run: vt-anpr mmc-backend " + choice);
    return;
  }
  print_line("\n\u2705 MMC backend set to '" + choice + "' in server_config.yaml (was '" + py_args::text(current) + "').");
  switch_live(choice, args);
}

}  // namespace vt::cli

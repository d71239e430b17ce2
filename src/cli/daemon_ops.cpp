/*
 * Binds the server daemon's Python functions into one DaemonOps record on demand. bind_daemon_ops
 * imports both modules and takes each name through import_name, so a missing module and a missing
 * name both surface as ImportError and share one handler. The result is complete or empty, not
 * partly filled.
 */
#include "cli/daemon_ops.hpp"

#include <string>

#include "cli/py_util.hpp"
#include "common/py_args.hpp"

namespace py = pybind11;

namespace vt::cli {
namespace {

constexpr const char* kConfigModule = "vantrel_anpr.vantrel_anpr_server_config";

// module.name, or an ImportError worded as `from module import name` words it.
py::object import_name(const py::module_& module, const char* module_name, const char* name) {
  if (py::hasattr(module, name)) return module.attr(name);
  std::string text = std::string("cannot import name '") + name + "' from '" + module_name + "'";
  py::object file = py::getattr(module, "__file__", py::none());
  if (!file.is_none()) text += " (" + py_args::text(file) + ")";
  PyErr_SetString(PyExc_ImportError, text.c_str());
  // error_already_set takes over the pending Python error, so PyErr_SetString must come first.
  throw py::error_already_set();
}

}  // namespace

std::optional<DaemonOps> bind_daemon_ops() {
  try {
    py::module_ daemon = py::module_::import(kDaemonModuleName);
    py::module_ config = py::module_::import(kConfigModule);
    auto take = [&](const char* name) { return import_name(daemon, kDaemonModuleName, name); };
    // The values fill DaemonOps by position, so this order must match the order of the struct's
    // fields.
    DaemonOps ops{take("start_server"),          take("stop_server"),        take("restart_server"),
                  take("get_status"),            take("upgrade_server"),     take("get_installed_version"),
                  take("get_running_version"),   take("find_all_servers"),   take("_print_server_table"),
                  import_name(config, kConfigModule, "get_config_dir")};
    return ops;
  } catch (py::error_already_set& e) {
    // Other failures while the modules load, such as a SyntaxError, go on to the caller.
    if (!e.matches(PyExc_ImportError)) throw;
    print_line("Error: Server dependencies not installed: " + py_args::text(e.value()));
    print_line("Install with: pip install vantrel-anpr");
    return std::nullopt;
  }
}

}  // namespace vt::cli

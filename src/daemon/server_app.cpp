#include "daemon/server_app.hpp"

#include "common/py_args.hpp"
#include "daemon/module_calls.hpp"
#include "daemon/start_config.hpp"

namespace py = pybind11;

namespace vt::daemon {
namespace {

constexpr const char* kAppModule = "vantrel_anpr.vantrel_anpr_server_app";

}  // namespace

bool server_app_present() {
  py::dict modules = py::module_::import("sys").attr("modules");
  if (modules.contains(kAppModule)) return !modules[kAppModule].is_none();
  try {
    return !py::module_::import("importlib.util").attr("find_spec")(kAppModule).is_none();
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ImportError) || e.matches(PyExc_ValueError)) return false;
    throw;
  }
}

std::optional<py::module_> import_server_app() {
  try {
    return py::module_::import(kAppModule);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    py::object missing = py::getattr(e.value(), "name", py::none());
    bool ours = !missing.is_none() && (missing.equal(py::str(kAppModule)) || missing.equal(py::str("vantrel_anpr")));
    // `import` of a name that sys.modules maps to None fails without naming a module.
    if (ours || (missing.is_none() && !server_app_present())) return std::nullopt;
    throw;
  }
}

void say_server_app_missing() {
  say("Error: vantrel_anpr_server_app not installed. Run: pip install --force-reinstall vantrel-anpr");
}

bool refuse_taken_port(const std::string& host, py::handle port) {
  auto problem = port_problem(host, port);
  if (!problem) return false;
  say("Error: Port " + py_args::text(port) + " " + problem->text + ".");
  return true;
}

}  // namespace vt::daemon

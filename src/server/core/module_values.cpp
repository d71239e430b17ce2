/*
 * Binds the server module's Python-side values at load and gives the rest of the core access to
 * them through one stored module object. load_module_values stores that object first, then sets
 * attributes on it. Later reads and writes go through module() to the same attributes, so no value
 * is cached here.
 */
#include "server/core/module_values.hpp"

#include <utility>

#include "common/console.hpp"

namespace py = pybind11;

namespace vt::server {
namespace {

// A raw pointer has no destructor, so no reference count is touched at process exit, when the
// interpreter may be gone.
PyObject* g_module = nullptr;  // a strong reference, kept for the life of the process

constexpr const char* kSchemaRecords[] = {"ANPRResponse",  "DetectionResult", "Base64ImageRequest",
                                          "HealthResponse", "ServerStats",     "RegionsResponse",
                                          "BatchANPRResponse", "WatchlistItem"};

std::string package_version() {
  try {
    return py::str(py::module_::import("vantrel_anpr._version").attr("__version__")).cast<std::string>();
  } catch (py::error_already_set& e) {
    // Import errors include a missing module; any other exception passes on and fails the load.
    if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
    return "unknown";
  }
}

}  // namespace

void set_module(py::module_ module) {
  // The first module stays; release() below hands its reference to g_module.
  if (g_module) return;
  g_module = module.release().ptr();
}

py::module_ module() {
  if (!g_module) return py::module_::import(kModuleName);
  return py::reinterpret_borrow<py::module_>(g_module);
}

// A missing name and a stored None look the same to the caller.
py::object module_value(const char* name) { return py::getattr(module(), name, py::none()); }

void set_module_value(const char* name, py::object value) { py::setattr(module(), name, std::move(value)); }

void load_module_values(py::module_ m) {
  set_module(m);
  m.attr("_pkg_version") = package_version();
  // The array and image libraries must be present: recognitions hand numpy arrays to the
  // pipeline and the image saving takes Pillow images from Python callers.
  py::module_::import("numpy");
  py::module_::import("PIL.Image");
  vt::console::use_utf8_on_windows();

  py::module_ config = py::module_::import("vantrel_anpr.vantrel_anpr_server_config");
  m.attr("load_config") = config.attr("load_config");
  m.attr("get_config_dir") = config.attr("get_config_dir");
  m.attr("ANPRDatabase") = py::module_::import("vantrel_anpr.vantrel_anpr_server_db").attr("ANPRDatabase");
  py::module_ schema = py::module_::import("vantrel_anpr.server.models_schema");
  // Binds the record objects themselves: rebinding a name in the schema module later doesn't
  // change it here.
  for (const char* name : kSchemaRecords) m.attr(name) = schema.attr(name);

  m.attr("executor") = py::none();
  m.attr("health_monitor") = py::none();
  m.attr("_sse_subscribers") = py::list();
  m.attr("_mcp_session_mgr") = py::none();
  m.attr("_mcp_ctx") = py::none();
}

}  // namespace vt::server

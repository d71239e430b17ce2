/*
 * Wraps module lookup, line output, process exit and attribute defaults for the command handlers.
 */
#include "cli/py_util.hpp"

#include "common/console.hpp"

namespace py = pybind11;

namespace vt::cli {

py::module_ cli_module() { return py::module_::import(kModuleName); }

void print_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  console::write_stdout(line);
}

void exit_process(int status) {
  // Must be set before the throw, as error_already_set takes over the pending Python error.
  PyErr_SetObject(PyExc_SystemExit, py::int_(status).ptr());
  throw py::error_already_set();
}

py::object attr_or(py::handle obj, const char* name, py::object fallback) {
  return py::getattr(obj, name, fallback);
}

}  // namespace vt::cli

#include "server/api/escaped_warnings.hpp"

#include "common/gil_acquire.hpp"
#include "common/py_console.hpp"

namespace py = pybind11;

namespace vt::api {

EscapedWarnings::EscapedWarnings() {
  py::module_ warnings = py::module_::import("warnings");
  previous_ = warnings.attr("showwarning");
  installed_ = py::cpp_function(
      [previous = previous_](const py::object& message, const py::object& category, const py::object& filename,
                             const py::object& lineno, const py::object& file, const py::object& line) {
        return previous(vt::console::escaped(py::str(message)), category, filename, lineno, file, line);
      },
      py::arg("message"), py::arg("category"), py::arg("filename"), py::arg("lineno"), py::arg("file") = py::none(),
      py::arg("line") = py::none());
  warnings.attr("showwarning") = installed_;
}

EscapedWarnings::~EscapedWarnings() {
  if (!Py_IsInitialized()) return;
  vt::GilAcquire gil;
  try {
    py::module_ warnings = py::module_::import("warnings");
    if (py::object(warnings.attr("showwarning")).is(installed_)) warnings.attr("showwarning") = previous_;
  } catch (py::error_already_set&) {
    // The interpreter is finalizing: nothing will show a warning any more.
  }
  previous_ = installed_ = py::object();
}

}  // namespace vt::api

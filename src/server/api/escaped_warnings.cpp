#include "server/api/escaped_warnings.hpp"

#include "common/gil_acquire.hpp"
#include "common/py_console.hpp"

namespace py = pybind11;

namespace vt::api {
namespace {

constexpr const char* kPrinter = "_showwarnmsg_impl";

// Python's own printer, rather than one that records (catch_warnings(record=True) puts a list's
// append in its place) or one of another program's.
bool is_pythons_printer(py::handle printer) {
  return py::isinstance(printer, py::module_::import("types").attr("FunctionType")) &&
         py::str(printer.attr("__name__")).equal(py::str(kPrinter));
}

// Writes a warning as Python's printer does (its file, else sys.stderr; an OSError ignored), with
// its message on one line and control characters escaped. The text is formatted by Python, or by a
// program's own formatwarning, from a copy of the warning whose message is escaped: no text of the
// message starts a line, whatever the format; the source line and, for a ResourceWarning under
// tracemalloc, where the object was made stay.
void print_escaped(const py::object& message) {
  py::module_ warnings = py::module_::import("warnings");
  py::object file = message.attr("file");
  if (file.is_none()) file = py::module_::import("sys").attr("stderr");
  if (file.is_none()) return;
  py::object shown = warnings.attr("WarningMessage")(vt::console::escaped(py::str(message.attr("message"))),
                                                     message.attr("category"), message.attr("filename"),
                                                     message.attr("lineno"), message.attr("file"),
                                                     message.attr("line"), message.attr("source"));
  py::str text = vt::console::escaped(warnings.attr("_formatwarnmsg")(shown), true);
  try {
    file.attr("write")(text);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
  }
}

}  // namespace

EscapedWarnings::EscapedWarnings() {
  py::module_ warnings = py::module_::import("warnings");
  py::object printer = py::getattr(warnings, kPrinter, py::none());
  if (!is_pythons_printer(printer)) return;
  previous_ = printer;
  installed_ = py::cpp_function(&print_escaped, py::arg("msg"));
  warnings.attr(kPrinter) = installed_;
}

EscapedWarnings::~EscapedWarnings() {
  if (!installed_ || !Py_IsInitialized()) return;
  vt::GilAcquire gil;
  try {
    py::module_ warnings = py::module_::import("warnings");
    if (py::getattr(warnings, kPrinter, py::none()).is(installed_)) warnings.attr(kPrinter) = previous_;
  } catch (py::error_already_set&) {
    // The interpreter is finalizing: nothing will show a warning any more.
  }
  previous_ = installed_ = py::object();
}

}  // namespace vt::api

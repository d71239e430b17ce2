#include "server/api/escaped_warnings.hpp"

#include "common/errors.hpp"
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

// `value` escaped when it is text, else as it is.
py::object escaped_if_text(py::handle value) {
  if (py::isinstance<py::str>(value)) return vt::console::escaped(value);
  return py::reinterpret_borrow<py::object>(value);
}

// A copy of the warning, of its class, whose str() is `text` (its own, escaped): its args and the
// text among its attributes escaped, made without calling its __init__ (as pickle restores an
// exception). None where no such copy can be made, or where its str() is not `text` (one that
// formats its text from other values).
py::object escaped_copy(const py::object& warning, const py::str& text) {
  try {
    py::tuple args = warning.attr("args");
    py::list shown_args;
    for (py::handle arg : args) shown_args.append(escaped_if_text(arg));
    py::object type = py::type::of(warning);
    py::object copy = type.attr("__new__")(type, *shown_args);
    copy.attr("args") = py::tuple(shown_args);
    py::object attributes = py::getattr(warning, "__dict__", py::none());
    if (py::isinstance<py::dict>(attributes)) {
      py::dict own = copy.attr("__dict__");
      for (auto [name, value] : py::reinterpret_borrow<py::dict>(attributes)) own[name] = escaped_if_text(value);
    }
    if (py::str(copy).equal(text)) return copy;
  } catch (py::error_already_set&) {
    vt::rethrow_if_interrupt();
  }
  return py::none();
}

// Writes a warning as Python's printer does (its file, else sys.stderr; an OSError ignored), with
// its message on one line and control characters escaped. The text is formatted by Python, or by a
// program's own formatwarning, from a copy of the warning whose message is escaped (a warning of
// its class where one can be made, else its escaped text): no text of the message starts a line,
// whatever the format; the source line and, for a ResourceWarning under tracemalloc, where the
// object was made stay.
void print_escaped(const py::object& message) {
  py::module_ warnings = py::module_::import("warnings");
  py::object file = message.attr("file");
  if (file.is_none()) file = py::module_::import("sys").attr("stderr");
  if (file.is_none()) return;
  py::object warning = message.attr("message");
  py::str text = vt::console::escaped(py::str(warning));
  py::object shown_warning = escaped_copy(warning, text);
  if (shown_warning.is_none()) shown_warning = text;
  py::object shown = warnings.attr("WarningMessage")(shown_warning, message.attr("category"), message.attr("filename"),
                                                     message.attr("lineno"), message.attr("file"),
                                                     message.attr("line"), message.attr("source"));
  py::str formatted = vt::console::escaped(warnings.attr("_formatwarnmsg")(shown), true);
  try {
    file.attr("write")(formatted);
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

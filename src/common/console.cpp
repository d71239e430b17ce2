/*
 * Sends text to Python's current sys.stdout or sys.stderr, looked up again on each call so that a
 * replaced stream is honoured, and offers a tagged line and a Windows encoding switch on top.
 */
#include "common/console.hpp"

#include <string>

#include <pybind11/pybind11.h>

#include "common/gil_acquire.hpp"
#include "common/py_call.hpp"

namespace py = pybind11;

namespace vt::console {
namespace {

void write_to(const char* stream, std::string_view text, bool flush) {
  // Declared first so that it is destroyed last: the Python objects below must be released while
  // the GIL is held.
  vt::GilAcquire gil;
  py::object out = py::module_::import("sys").attr(stream);
  if (out.is_none()) return;
  // Invalid UTF-8 becomes U+FFFD instead of raising.
  PyObject* raw = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (!raw) throw py::error_already_set();
  auto s = py::reinterpret_steal<py::str>(raw);
  call_python(out.attr("write"), s);
  if (flush) call_python(out.attr("flush"));
}

}  // namespace

void write_stdout(std::string_view text, bool flush) { write_to("stdout", text, flush); }
void write_stderr(std::string_view text, bool flush) { write_to("stderr", text, flush); }

void use_utf8_on_windows() {
  vt::GilAcquire gil;
  py::module_ sys = py::module_::import("sys");
  if (sys.attr("platform").cast<std::string>() != "win32") return;
  for (const char* name : {"stdout", "stderr"}) {
    try {
      py::object stream = py::getattr(sys, name, py::none());
      if (stream.is_none() || !py::hasattr(stream, "reconfigure")) continue;
      stream.attr("reconfigure")(py::arg("encoding") = "utf-8", py::arg("errors") = "backslashreplace");
    } catch (py::error_already_set& e) {
      // KeyboardInterrupt and SystemExit do not derive from Exception, so they still propagate.
      if (!e.matches(PyExc_Exception)) throw;
    }
  }
}

void print_tagged(std::string_view colour, std::string_view tag, std::string_view text) {
  std::string line;
  // The extra 1 is the line feed.
  line.reserve(colour.size() + tag.size() + text.size() + kReset.size() + 1);
  line.append(colour).append(tag).append(text).append(kReset).append("\n");
  write_stdout(line);
}

}  // namespace vt::console

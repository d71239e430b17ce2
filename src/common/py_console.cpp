#include "common/py_console.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "common/control_escape.hpp"
#include "common/errors.hpp"

namespace py = pybind11;

namespace vt::console {
namespace {

// UTF-8 of a str; lone surrogates keep their three-byte form, which the escape passes as it is.
std::string utf8_of(py::handle text) {
  auto bytes = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
  if (!bytes) throw py::error_already_set();
  return bytes.cast<std::string>();
}

py::str str_of(const std::string& utf8) {
  PyObject* raw = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass");
  if (!raw) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(raw);
}

// str(value) as Python's traceback shows a note it cannot print otherwise.
py::str safe_str(py::handle value, const char* what) {
  try {
    return py::str(value);
  } catch (py::error_already_set&) {
    vt::rethrow_if_interrupt();
    return py::str(std::string("<") + what + " str() failed>");
  }
}

// The notes of a traceback.TracebackException as single escaped lines: each note of a sequence by
// its str(), anything else by its repr(), as Python's traceback shows them.
py::list escaped_notes(py::handle notes) {
  py::list shown;
  const bool sequence = py::isinstance(notes, py::module_::import("collections.abc").attr("Sequence"));
  if (!sequence) {
    shown.append(escaped(py::repr(notes)));
    return shown;
  }
  for (py::handle note : notes)
    shown.append(escaped(py::isinstance<py::str>(note) ? py::reinterpret_borrow<py::str>(note) : safe_str(note, "note")));
  return shown;
}

// Escapes, in place, the texts of a traceback.TracebackException and of those in its chain
// (causes, contexts and, for a group, its members) to single lines: their messages (`_str`), notes
// (`__notes__`) and, for a SyntaxError, its message, file name and source line (`msg`, `filename`,
// `text`), as every Python this runs on keeps them. One without them is left as it is, its control
// characters escaped all the same by formatted_exception, which keeps only line ends.
void escape_messages(py::handle traceback_exception) {
  py::set seen;
  py::list pending;
  pending.append(traceback_exception);
  while (py::len(pending) > 0) {
    py::object te = pending.attr("pop")();
    py::int_ id(reinterpret_cast<std::uintptr_t>(te.ptr()));
    if (te.is_none() || seen.contains(id)) continue;
    seen.add(id);
    for (const char* name : {"_str", "msg", "filename"}) {
      py::object value = py::getattr(te, name, py::none());
      if (py::isinstance<py::str>(value)) te.attr(name) = escaped(value);
    }
    py::object text = py::getattr(te, "text", py::none());
    if (py::isinstance<py::str>(text)) te.attr("text") = escaped(text.attr("rstrip")("\n"));
    py::object notes = py::getattr(te, "__notes__", py::none());
    if (!notes.is_none()) te.attr("__notes__") = escaped_notes(notes);
    pending.append(py::getattr(te, "__cause__", py::none()));
    pending.append(py::getattr(te, "__context__", py::none()));
    py::object members = py::getattr(te, "exceptions", py::none());
    if (!members.is_none())
      for (py::handle member : members) pending.append(member);
  }
}

}  // namespace

py::str escaped(py::handle text, bool keep_line_ends) {
  const std::string utf8 = utf8_of(text);
  if (!keep_line_ends) return str_of(vt::escape_control_characters(utf8));
  std::string out;
  out.reserve(utf8.size());
  std::string_view rest = utf8;
  for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    out += vt::escape_control_characters(rest.substr(0, end));
    out += '\n';
    rest.remove_prefix(end + 1);
  }
  out += vt::escape_control_characters(rest);
  return str_of(out);
}

py::str formatted_exception(py::handle error) {
  py::object te = py::module_::import("traceback").attr("TracebackException").attr("from_exception")(
      error, py::arg("compact") = true);
  escape_messages(te);
  py::list shown;
  for (py::handle chunk : te.attr("format")()) shown.append(escaped(chunk, true));
  return py::str("").attr("join")(shown);
}

void print_exception(py::handle error) {
  py::str text = formatted_exception(error);
  py::object out = py::module_::import("sys").attr("stderr");
  if (!out.is_none()) out.attr("write")(text);
}

}  // namespace vt::console

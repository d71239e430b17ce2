/*
 * Converts Python arguments to C++ values and paths back to Python, through the C API and so with
 * the GIL held. Paths use the file system encoding, other text UTF-8. When a C API call fails, its
 * Python exception is already set, and error_already_set carries it on.
 */
#include "common/py_args.hpp"

namespace py = pybind11;

namespace vt::py_args {

std::string fspath(py::handle value) {
  py::object path = py::module_::import("os").attr("fspath")(value);
  std::string native;
  if (PyBytes_Check(path.ptr())) {
    native = path.cast<std::string>();
  } else {
    PyObject* encoded = PyUnicode_EncodeFSDefault(path.ptr());
    if (!encoded) throw py::error_already_set();
    native = py::reinterpret_steal<py::bytes>(encoded).cast<std::string>();
  }
  // The C library would cut the path short at the NUL.
  if (native.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    throw py::error_already_set();
  }
  return native;
}

// Reverses the encoding step of fspath with the same codec and error handler, so undecodable bytes
// survive the round trip.
py::str fsdecode(const std::string& path) {
  PyObject* text = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

std::optional<std::string> optional_fspath(py::handle value) {
  if (value.is_none()) return std::nullopt;
  return fspath(value);
}

bool truth(py::handle value) {
  // PyObject_IsTrue gives -1 when the object's own truth test raises, which must not pass for
  // true.
  const int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

std::string text(py::handle value) {
  py::str str(value);
  PyObject* bytes = PyUnicode_AsEncodedString(str.ptr(), "utf-8", "surrogateescape");
  if (!bytes) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(bytes).cast<std::string>();
}

std::optional<std::string> optional_text(py::handle value) {
  // Tested first, as text would turn None into "None".
  if (value.is_none()) return std::nullopt;
  return text(value);
}

std::optional<std::string> optional_str(py::handle value, std::string_view name) {
  if (value.is_none()) return std::nullopt;
  // Unlike text, this converts nothing: 5 is a TypeError.
  if (!PyUnicode_Check(value.ptr())) {
    throw py::type_error("Argument '" + std::string(name) + "' has incorrect type (expected str, got " +
                         Py_TYPE(value.ptr())->tp_name + ")");
  }
  return value.cast<std::string>();
}

}  // namespace vt::py_args

#include "common/py_errors.hpp"

#include <string_view>

#include "common/errors.hpp"
#include "common/gil_acquire.hpp"

namespace py = pybind11;

namespace vt {
namespace {

PyObject* exception_class(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Value: return PyExc_ValueError;
    case ErrorKind::Runtime: return PyExc_RuntimeError;
    case ErrorKind::FileNotFound: return PyExc_FileNotFoundError;
    case ErrorKind::Timeout: return PyExc_TimeoutError;
    case ErrorKind::Type: return PyExc_TypeError;
    case ErrorKind::Key: return PyExc_KeyError;
    case ErrorKind::Index: return PyExc_IndexError;
    case ErrorKind::OS: return PyExc_OSError;
    case ErrorKind::Overflow: return PyExc_OverflowError;
    case ErrorKind::Exception: return PyExc_Exception;
  }
  return PyExc_Exception;
}

void chain_nested(py::object& exc, const std::exception& e) {
  try {
    std::rethrow_if_nested(e);
  } catch (...) {
    py::object cause = to_python_exception(std::current_exception());
    // PyException_SetCause/SetContext steal a reference each.
    PyException_SetContext(exc.ptr(), cause.inc_ref().ptr());
    PyException_SetCause(exc.ptr(), cause.inc_ref().ptr());
  }
}

// OSError(errno, strerror[, filename]) as the os module raises it: OSError's constructor picks
// the subclass of the errno (FileExistsError, PermissionError, ...), and the file name is decoded
// as os.fsdecode does, so that a name that is no valid text comes back as it was given.
py::object os_exception(const Error& e) {
  py::object args;
  if (e.filename()) {
    const std::string& name = *e.filename();
    PyObject* decoded = PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    if (!decoded) throw py::error_already_set();
    args = py::make_tuple(e.os_errno(), e.os_strerror(), py::reinterpret_steal<py::object>(decoded));
  } else {
    args = py::make_tuple(e.os_errno(), e.os_strerror());
  }
  PyObject* exc = PyObject_Call(PyExc_OSError, args.ptr(), nullptr);
  if (!exc) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(exc);
}

// An error's text as Python text: bytes that are no UTF-8 (a file name quoted in it) come back as
// os.fsdecode gives them, so that the text is never lost to a decoding error.
py::str message(std::string_view text) {
  PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  if (!decoded) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

}  // namespace

py::object to_python_exception(const std::exception_ptr& error) {
  vt::GilAcquire gil;
  try {
    std::rethrow_exception(error);
  } catch (py::error_already_set& e) {
    return e.value();
  } catch (const Error& e) {
    py::object exc = e.os_errno() != 0 ? os_exception(e)
                                        : py::reinterpret_borrow<py::object>(exception_class(e.kind()))(message(e.text()));
    chain_nested(exc, e);
    return exc;
  } catch (const py::builtin_exception& e) {
    py::error_scope scope;
    e.set_error();
    py::error_already_set raised;
    return raised.value();
  } catch (const std::bad_alloc&) {
    return py::reinterpret_borrow<py::object>(PyExc_MemoryError)();
  } catch (const std::exception& e) {
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(message(e.what()));
    chain_nested(exc, e);
    return exc;
  } catch (...) {
    return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)("unknown error");
  }
}

void set_python_error(const std::exception_ptr& error) {
  py::object exc = to_python_exception(error);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
}

void register_error_translator() {
  py::register_local_exception_translator([](std::exception_ptr p) {
    if (!p) return;
    try {
      std::rethrow_exception(p);
    } catch (const Error&) {
      set_python_error(p);
    }
  });
}

}  // namespace vt

#include "common/py_call.hpp"

#include <cxxabi.h>

#include "common/gil_release.hpp"

namespace py = pybind11;

namespace vt {
namespace {

// Runs `call`, which gives a new reference or null with a Python error set, as a pybind11 call.
// Nothing that owns a Python object lives inside the try block (the arguments belong to the
// caller): when the thread is held in the handler, nothing of the package has been unwound.
template <class Call>
py::object guarded(Call call) {
  PyObject* result = nullptr;
  try {
    result = call();
  } catch (abi::__forced_unwind&) {
    if (python_ending_for_this_thread()) hold_this_thread();
    throw;
  }
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

}  // namespace

py::object call_python_with(py::handle callable, const py::tuple& args, const py::dict* kwargs) {
  return guarded([&] { return PyObject_Call(callable.ptr(), args.ptr(), kwargs ? kwargs->ptr() : nullptr); });
}

py::object python_attr(py::handle object, const char* name) {
  return guarded([&] { return PyObject_GetAttrString(object.ptr(), name); });
}

}  // namespace vt

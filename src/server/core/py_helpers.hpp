#pragma once
// Python value helpers of the server core (need the GIL).
#include <string>

#include <pybind11/pybind11.h>

namespace vt::server {

// bool(value), letting an error of its __bool__ through.
inline bool truthy(pybind11::handle value) {
  const int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw pybind11::error_already_set();
  return result == 1;
}

// str(value) as UTF-8.
inline std::string text(pybind11::handle value) { return pybind11::str(value).cast<std::string>(); }

}  // namespace vt::server

/*
 * PyErr_CheckSignals needs the GIL, and the Python error it leaves becomes a C++ exception.
 */
#include "common/signal_wait.hpp"

#include <Python.h>

#include <pybind11/pybind11.h>

#include "common/gil_acquire.hpp"

namespace vt {

void check_signals() {
  if (!Py_IsInitialized()) return;
  GilAcquire gil;
  if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

}  // namespace vt

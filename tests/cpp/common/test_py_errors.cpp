#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "common/errors.hpp"
#include "common/py_errors.hpp"

namespace py = pybind11;

TEST(PyErrors, NestedErrorsBecomeChainedPythonExceptions) {
  std::exception_ptr raised;
  try {
    try {
      vt::raise(vt::ErrorKind::Key, "inner");
    } catch (...) {
      vt::raise_from_current(vt::ErrorKind::Value, "Download failed (dadmv16)");
    }
  } catch (...) {
    raised = std::current_exception();
  }
  py::object exc = vt::to_python_exception(raised);
  EXPECT_TRUE(py::isinstance(exc, py::reinterpret_borrow<py::object>(PyExc_ValueError)));
  EXPECT_EQ(py::str(exc).cast<std::string>(), "Download failed (dadmv16)");
  py::object cause = exc.attr("__cause__");
  EXPECT_TRUE(py::isinstance(cause, py::reinterpret_borrow<py::object>(PyExc_KeyError)));
  EXPECT_TRUE(cause.is(exc.attr("__context__")));
}

TEST(PyErrors, PythonErrorsKeepTheirClassAndInterruptsAreRecognised) {
  std::exception_ptr raised;
  try {
    py::exec("raise KeyboardInterrupt");
  } catch (...) {
    raised = std::current_exception();
  }
  EXPECT_TRUE(vt::is_interrupt(raised));
  py::object exc = vt::to_python_exception(raised);
  EXPECT_TRUE(py::isinstance(exc, py::reinterpret_borrow<py::object>(PyExc_KeyboardInterrupt)));

  try {
    py::exec("raise OSError('disk')");
  } catch (...) {
    raised = std::current_exception();
  }
  EXPECT_FALSE(vt::is_interrupt(raised));
  EXPECT_EQ(vt::describe(raised), "disk");
}

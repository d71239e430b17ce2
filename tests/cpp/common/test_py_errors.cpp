/*
 * Follows C++ errors through their translation into Python exceptions. The tests capture an error
 * as an exception_ptr, convert it, and inspect class, text and attributes on the Python side. They
 * cover chained causes, errors that began in Python, and system errors, whose errno selects the
 * Python class.
 */
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "common/errors.hpp"
#include "common/py_errors.hpp"

namespace py = pybind11;

namespace {

// The ValueError that raise_from_current gives while the error of `inner` is being handled.
std::exception_ptr raised_from(const std::function<void()>& inner) {
  // The inner handler is needed because raise_from_current works on the exception being handled at
  // that moment. The outer one captures the new error with its cause nested in it. If `inner`
  // throws nothing, the result is a null pointer.
  try {
    try {
      inner();
    } catch (...) {
      vt::raise_from_current(vt::ErrorKind::Value, "Download failed (dadmv16)");
    }
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace

TEST(PyErrors, NestedErrorsBecomeChainedPythonExceptions) {
  const std::exception_ptr raised = raised_from([] { vt::raise(vt::ErrorKind::Key, "inner"); });
  py::object exc = vt::to_python_exception(raised);
  EXPECT_TRUE(py::isinstance(exc, py::reinterpret_borrow<py::object>(PyExc_ValueError)));
  EXPECT_EQ(py::str(exc).cast<std::string>(), "Download failed (dadmv16)");
  py::object cause = exc.attr("__cause__");
  EXPECT_TRUE(py::isinstance(cause, py::reinterpret_borrow<py::object>(PyExc_KeyError)));
  // Cause and context must be the same object, which is what "raise ... from ..." inside an except
  // block gives in Python.
  EXPECT_TRUE(cause.is(exc.attr("__context__")));
}

TEST(PyErrors, PythonErrorsKeepTheirClassAndInterruptsAreRecognised) {
  std::exception_ptr raised;
  try {
    py::exec("raise KeyboardInterrupt");
  } catch (...) {
    // The exception_ptr keeps the error alive after the handler ends, so it can be examined
    // outside it.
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

TEST(PyErrors, OsErrorsBecomeTheOsErrorOfTheirErrnoAlsoAcrossThreadsAndAsCauses) {
  // Raised on another thread and carried over as the cause of an error of the caller's own.
  std::exception_ptr on_thread;
  // The join comes before on_thread is read, so the write on the other thread is finished and
  // visible by then.
  std::thread([&] {
    try {
      vt::raise_os_error(ENOTDIR, "/plain/sub");
    } catch (...) {
      on_thread = std::current_exception();
    }
  }).join();
  // Rethrowing here makes the other thread's error the current one on this thread, ready to become
  // the cause.
  const std::exception_ptr raised = raised_from([&] { std::rethrow_exception(on_thread); });
  py::object exc = vt::to_python_exception(raised);
  EXPECT_TRUE(py::isinstance(exc, py::reinterpret_borrow<py::object>(PyExc_ValueError)));
  py::object cause = exc.attr("__cause__");
  EXPECT_TRUE(py::isinstance(cause, py::reinterpret_borrow<py::object>(PyExc_NotADirectoryError)));
  EXPECT_EQ(cause.attr("errno").cast<int>(), ENOTDIR);
  EXPECT_EQ(cause.attr("strerror").cast<std::string>(), "Not a directory");
  EXPECT_EQ(cause.attr("filename").cast<std::string>(), "/plain/sub");
  EXPECT_EQ(py::str(cause).cast<std::string>(), "[Errno 20] Not a directory: '/plain/sub'");

  const struct {
    vt::Error error;
    PyObject* type;
    const char* text;
  } cases[] = {
      {vt::Error::os(ENOSPC), PyExc_OSError, "[Errno 28] No space left on device"},
      {vt::Error::os(ENOENT, "a\xff"), PyExc_FileNotFoundError, "[Errno 2] No such file or directory: 'a\\udcff'"},
      {vt::Error::os_described(EACCES, "error while attempting to bind on address ('127.0.0.1', 80): permission denied"),
       PyExc_PermissionError,
       "[Errno 13] error while attempting to bind on address ('127.0.0.1', 80): permission denied"},
  };
  for (const auto& c : cases) {
    py::object translated = vt::to_python_exception(std::make_exception_ptr(c.error));
    // The class is compared by identity, since isinstance would accept FileNotFoundError where
    // plain OSError is expected.
    EXPECT_TRUE(py::type::of(translated).is(py::reinterpret_borrow<py::object>(c.type))) << c.text;
    EXPECT_EQ(translated.attr("errno").cast<int>(), c.error.os_errno());
    EXPECT_EQ(py::str(translated).cast<std::string>(), c.text);
  }
}

/*
 * Builds the errors that core code throws and examines exceptions already in flight. Error::os and
 * Error::os_described choose the kind from the errno and share the private constructor, and the
 * raise_os_error overloads throw what Error::os builds. The inspecting functions rethrow an
 * exception inside their own try block and let the catch clauses sort it by type, Python
 * exceptions included.
 */
#include "common/errors.hpp"

#include <cxxabi.h>

#include <cerrno>
#include <cstring>

#include <pybind11/pybind11.h>

#include "common/gil_acquire.hpp"
#include "common/os_files.hpp"

namespace py = pybind11;

namespace vt {

Error::Error(ErrorKind kind, const std::string& message, int error_number, std::string description,
             std::optional<std::string> filename)
    : std::runtime_error(message),
      kind_(kind),
      text_(message),
      os_errno_(error_number),
      os_strerror_(std::move(description)),
      filename_(std::move(filename)) {}

Error Error::os(int error_number, std::optional<std::string> filename) {
  const ErrorKind kind = error_number == ENOENT ? ErrorKind::FileNotFound : ErrorKind::OS;
  // Built in a statement of its own because the return below moves `filename` away.
  std::string message = filename ? os_error_text(error_number, *filename) : os_error_text(error_number);
  return Error(kind, message, error_number, std::strerror(error_number), std::move(filename));
}

Error Error::os_described(int error_number, const std::string& description) {
  const ErrorKind kind = error_number == ENOENT ? ErrorKind::FileNotFound : ErrorKind::OS;
  return Error(kind, "[Errno " + std::to_string(error_number) + "] " + description, error_number, description,
               std::nullopt);
}

void raise(ErrorKind kind, const std::string& message) { throw Error(kind, message); }

void raise_os_error(int error_number, const std::string& filename) { throw Error::os(error_number, filename); }

void raise_os_error(int error_number) { throw Error::os(error_number); }

void raise_from_current(ErrorKind kind, const std::string& message) {
  // The thrown object derives from both Error and std::nested_exception, so handlers for Error
  // still catch it.
  if (std::current_exception()) std::throw_with_nested(Error(kind, message));
  throw Error(kind, message);
}

bool is_interrupt(const std::exception_ptr& error) {
  try {
    // `error` must not be null, as rethrowing a null pointer is undefined; rethrow_if_interrupt
    // tests for that first.
    std::rethrow_exception(error);
  } catch (py::error_already_set& e) {
    // Matching calls into Python's C API, which needs the GIL, and the calling thread may not hold
    // it.
    vt::GilAcquire gil;
    return e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit);
  } catch (...) {
    return false;
  }
}

void rethrow_forced_unwind() {
  try {
    // With no exception being handled, a bare throw ends the process through std::terminate.
    throw;
  } catch (abi::__forced_unwind&) {
    // The C library aborts the process when a handler ends a forced unwind without rethrowing it.
    // Other exceptions are dropped only here; the caller's handler still holds them.
    throw;
  } catch (...) {
  }
}

void rethrow_if_interrupt() {
  // Comes first because is_interrupt answers false for whatever is no Python exception, a forced
  // unwind included.
  rethrow_forced_unwind();
  auto current = std::current_exception();
  if (current && is_interrupt(current)) std::rethrow_exception(current);
}

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (py::error_already_set& e) {
    vt::GilAcquire gil;
    return py::str(e.value()).cast<std::string>();
  } catch (const Error& e) {
    // Must precede the std::exception clause, which would also match an Error and cut its text at
    // a NUL.
    return e.text();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

const char* kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Value: return "ValueError";
    case ErrorKind::Runtime: return "RuntimeError";
    case ErrorKind::FileNotFound: return "FileNotFoundError";
    case ErrorKind::Timeout: return "TimeoutError";
    case ErrorKind::Type: return "TypeError";
    case ErrorKind::Key: return "KeyError";
    case ErrorKind::Index: return "IndexError";
    case ErrorKind::OS: return "OSError";
    case ErrorKind::Overflow: return "OverflowError";
    case ErrorKind::Exception: return "Exception";
  }
  return "Exception";
}

}  // namespace vt

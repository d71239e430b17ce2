#pragma once
// Error kinds that reach Python as its built-in exception classes. Core code throws vt::Error;
// the bindings translate it (see py_errors.hpp). A vt::Error thrown while another exception is
// being handled keeps that exception as its cause (Python's "raise ... from ...").
#include <exception>
#include <stdexcept>
#include <string>

namespace vt {

enum class ErrorKind {
  Value,         // ValueError
  Runtime,       // RuntimeError
  FileNotFound,  // FileNotFoundError
  Timeout,       // TimeoutError
  Type,          // TypeError
  Key,           // KeyError
  Index,         // IndexError
  OS,            // OSError
  Overflow,      // OverflowError
  Exception,     // Exception (the host's base error kind)
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

// Throws Error(kind, message).
[[noreturn]] void raise(ErrorKind kind, const std::string& message);

// Inside a catch block: throws Error(kind, message) with the exception being handled as its
// cause. Outside a catch block it behaves like raise().
[[noreturn]] void raise_from_current(ErrorKind kind, const std::string& message);

// Inside a catch block: rethrows the exception being handled when it is the forced unwind that
// ends this thread (pthread_exit), which a catch-all must never swallow.
void rethrow_forced_unwind();

// Inside a catch block: rethrows the exception being handled when it is a user interruption
// (KeyboardInterrupt) or SystemExit, or a forced unwind, which guarded blocks must never swallow.
void rethrow_if_interrupt();

// True when the exception is KeyboardInterrupt or SystemExit raised in Python.
bool is_interrupt(const std::exception_ptr& error);

// Human-readable description of an exception, as str(exc) in Python would give it.
std::string describe(const std::exception_ptr& error);

// Name of the error kind as Python spells it ("ValueError", "RuntimeError", ...).
const char* kind_name(ErrorKind kind);

}  // namespace vt

#pragma once
// Error kinds that reach Python as its built-in exception classes. Core code throws vt::Error;
// the bindings translate it (see py_errors.hpp). A vt::Error thrown while another exception is
// being handled keeps that exception as its cause (Python's "raise ... from ..."). An error that
// an OS call reported carries its errno and the file it concerns, and reaches Python as the
// os module raises it: OSError(errno, strerror, filename), of the subclass the errno selects.
#include <exception>
#include <optional>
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
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind), text_(message) {}
  ErrorKind kind() const noexcept { return kind_; }
  // The whole message: what() ends at a NUL that the message may hold (text a caller gave).
  const std::string& text() const noexcept { return text_; }
  // The errno of the OS call that failed; 0 for an error that no OS call reported.
  int os_errno() const noexcept { return os_errno_; }
  // What OSError.strerror holds: the system's text for the errno, unless given otherwise.
  const std::string& os_strerror() const noexcept { return os_strerror_; }
  // The file the failed OS call concerns, when it concerns one.
  const std::optional<std::string>& filename() const noexcept { return filename_; }

  // The error of an OS call that failed with `error_number` (non-zero), about `filename` when
  // given: kind FileNotFound for ENOENT, OS otherwise, with the text Python gives such an
  // OSError ("[Errno 13] Permission denied: 'path'").
  static Error os(int error_number, std::optional<std::string> filename = std::nullopt);
  // The same with `description` in place of the system's text: "[Errno N] <description>".
  static Error os_described(int error_number, const std::string& description);

 private:
  Error(ErrorKind kind, const std::string& message, int error_number, std::string description,
        std::optional<std::string> filename);

  ErrorKind kind_;
  std::string text_;
  int os_errno_ = 0;
  std::string os_strerror_;
  std::optional<std::string> filename_;
};

// Throws Error(kind, message).
[[noreturn]] void raise(ErrorKind kind, const std::string& message);

// Throws Error::os(error_number, filename): an OS call failed with `error_number` on `filename`.
[[noreturn]] void raise_os_error(int error_number, const std::string& filename);

// The same for a failed OS call that concerns no file.
[[noreturn]] void raise_os_error(int error_number);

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

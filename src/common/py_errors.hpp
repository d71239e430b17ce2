#pragma once
// Binding-side translation of vt::Error (and nested causes) into Python exceptions.
// Include only from src/bindings and other pybind11 glue.
#include <exception>

#include <pybind11/pybind11.h>

namespace vt {

// Registers, for the calling extension module, the translator that raises vt::Error as the
// Python exception class of its kind, with nested exceptions chained as __cause__/__context__.
void register_error_translator();

// The Python exception object for a C++ exception (with its nested causes chained).
pybind11::object to_python_exception(const std::exception_ptr& error);

// Sets the Python error indicator from a C++ exception (used by the translator).
void set_python_error(const std::exception_ptr& error);

}  // namespace vt

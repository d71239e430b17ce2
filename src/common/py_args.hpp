#pragma once
// Conversions of Python arguments shared by the bindings and the cores that take Python values.
// The GIL must be held.
#include <optional>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

namespace vt::py_args {

// os.fspath(value) in the file system's byte form: a str encoded as os.fsencode does it
// (undecodable bytes come back from their surrogate escapes), bytes as they are. Other types
// raise os.fspath's TypeError; a path holding a NUL character raises ValueError "embedded null
// byte", as Python's own file functions do.
std::string fspath(pybind11::handle value);

// os.fsdecode(path): a path in the file system's byte form as Python text (undecodable bytes as
// surrogate escapes).
pybind11::str fsdecode(const std::string& path);

// fspath(value), or nothing for None.
std::optional<std::string> optional_fspath(pybind11::handle value);

// bool(value); an error raised by the object's __bool__ propagates.
bool truth(pybind11::handle value);

// str(value) as UTF-8; characters that cannot be encoded pass through as surrogate escapes.
std::string text(pybind11::handle value);

// text(value), or nothing for None.
std::optional<std::string> optional_text(pybind11::handle value);

// The str argument `name` that may be None; any other type raises TypeError "Argument 'name' has
// incorrect type (expected str, got int)".
std::optional<std::string> optional_str(pybind11::handle value, std::string_view name);

}  // namespace vt::py_args

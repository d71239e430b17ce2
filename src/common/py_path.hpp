#pragma once
// File-system paths handed in from Python. pybind11 glue: include only from files that already
// use pybind11; the GIL must be held.
#include <string>

#include <pybind11/pybind11.h>

namespace vt {

// os.fspath(value) as text: a str as UTF-8, bytes as they are. A path that holds a NUL
// character raises ValueError "embedded null byte", as Python's own file functions do, rather
// than being cut short at it by the C library. Other types raise os.fspath's TypeError.
std::string path_from_python(pybind11::handle value);

}  // namespace vt

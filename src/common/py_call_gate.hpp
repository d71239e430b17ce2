#pragma once
// The call guard of every binding of the package: each call from Python into the package is an
// InPackage call, which the interpreter's exit waits for (see interpreter_exit.hpp).
#include <pybind11/pybind11.h>

#include "common/interpreter_exit.hpp"

namespace vt {

inline constexpr pybind11::call_guard<InPackage> in_package{};

}  // namespace vt

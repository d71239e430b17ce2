#pragma once
#include <pybind11/pybind11.h>

namespace vt::cli {

// Load-time set-up of the command-line module: the Windows console switch, the components that
// the handlers use (bound as module attributes) and the module constants.
void setup_module(pybind11::module_& module);

}  // namespace vt::cli

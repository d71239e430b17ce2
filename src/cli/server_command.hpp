#pragma once
// `vt-anpr server`: the usage text, the daemon's lifecycle operations, and dispatch to the
// commands that talk to a running server.
#include <pybind11/pybind11.h>

namespace vt::cli {

void cmd_server(pybind11::handle args);

}  // namespace vt::cli

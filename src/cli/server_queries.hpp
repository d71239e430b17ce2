#pragma once
// `server health`, `server mmc` and `server region`: reports from, and the default region of, a
// running server, over its HTTP API.
#include <pybind11/pybind11.h>

namespace vt::cli {

void cmd_server_health(pybind11::handle args);
void cmd_server_mmc(pybind11::handle args);
void cmd_server_region(pybind11::handle args);

}  // namespace vt::cli

#pragma once
// `server status` (the running server's own report) and `server logs` (the detached server's
// log file, shown or followed).
#include <pybind11/pybind11.h>

#include "cli/daemon_ops.hpp"

namespace vt::cli {

void server_status(const DaemonOps& ops);

void server_logs(const DaemonOps& ops, pybind11::handle args);

}  // namespace vt::cli

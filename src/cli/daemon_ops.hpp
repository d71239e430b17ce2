#pragma once
// The server daemon's operations and the configuration folder, bound when a `server`
// sub-command runs (not when the tool loads), so that the rest of the tool works without them.
#include <optional>

#include <pybind11/pybind11.h>

namespace vt::cli {

inline constexpr const char* kDaemonModuleName = "vantrel_anpr.vantrel_anpr_server_daemon";

struct DaemonOps {
  pybind11::object start_server;
  pybind11::object stop_server;
  pybind11::object restart_server;
  pybind11::object get_status;
  pybind11::object upgrade_server;
  pybind11::object get_installed_version;
  pybind11::object get_running_version;
  pybind11::object find_all_servers;
  pybind11::object print_server_table;
  pybind11::object get_config_dir;
};

// Imports the daemon and configuration modules and takes the operations from them. When a
// module cannot be imported or lacks a name, prints "Error: Server dependencies not installed: "
// with the import failure's text and the install hint, and returns nothing.
std::optional<DaemonOps> bind_daemon_ops();

}  // namespace vt::cli

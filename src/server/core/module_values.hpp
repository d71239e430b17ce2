#pragma once
// The server application module's own values (executor, health_monitor, _sse_subscribers, ...),
// looked up by name at the time of use, so that a value replaced on the module (a new worker
// pool, a test double) is seen at once by every function of the core. All functions need the GIL.
#include <pybind11/pybind11.h>

namespace vt::server {

inline constexpr const char* kModuleName = "vantrel_anpr.vantrel_anpr_server_app";

// Records the module object; called once while the module loads.
void set_module(pybind11::module_ module);
pybind11::module_ module();

// getattr(module, name, None).
pybind11::object module_value(const char* name);
void set_module_value(const char* name, pybind11::object value);

// Fills the module-wide values at load: _pkg_version, executor, health_monitor,
// _sse_subscribers, _mcp_session_mgr, _mcp_ctx and the outside names the server binds
// (configuration, history store, schema records; numpy and Pillow must import); on Windows it also switches
// the console streams to UTF-8. A name that cannot be bound fails the load.
void load_module_values(pybind11::module_ module);

}  // namespace vt::server

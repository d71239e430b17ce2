#pragma once
// The optional MCP endpoint at /mcp: the outside module vantrel_anpr.vantrel_anpr_server_mcp
// makes the MCP server, the MCP kit's streamable-HTTP session manager serves it. The manager and
// its running context are the module values `_mcp_session_mgr` and `_mcp_ctx`. All functions need
// the GIL and run on the thread of the event loop that serves the endpoint.
#include <pybind11/pybind11.h>

namespace vt::server {

// Builds the manager and calls app.mount("/mcp", _mcp_asgi). Every failure is logged
// ("MCP mount skipped: ..."); never raises.
void mount_mcp(const pybind11::object& app);

// _mcp_asgi(scope, receive, send): the awaitable of the current manager's handle_request, or of a
// plain-text refusal (421 "Invalid Host header", 403 "Invalid Origin header") of a request that
// names a foreign host or origin to a server bound to a loopback address.
pybind11::object mcp_asgi(const pybind11::object& scope, const pybind11::object& receive,
                          const pybind11::object& send);

// Awaitables: entering the manager's run() context (kept in _mcp_ctx), and leaving it without an
// error. Each does nothing when there is no manager / no context. Their failures reach whoever
// awaits them.
pybind11::object mcp_startup();
pybind11::object mcp_shutdown();

}  // namespace vt::server

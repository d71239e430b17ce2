#include "server/core/mcp_mount.hpp"

#include "common/errors.hpp"
#include "common/py_args.hpp"
#include "server/core/module_values.hpp"
#include "server/core/server_log.hpp"

namespace py = pybind11;

namespace vt::server {

using vt::py_args::text;
using vt::py_args::truth;
namespace {

// An awaitable that completes at once with None.
py::object done() { return py::module_::import("asyncio").attr("sleep")(0); }

}  // namespace

void mount_mcp(const py::object& app) {
  try {
    py::module_ outside = py::module_::import("vantrel_anpr.vantrel_anpr_server_mcp");
    py::object create_server = outside.attr("create_mcp_server");
    if (!truth(outside.attr("MCP_AVAILABLE"))) return;
    py::object manager_class =
        py::module_::import("mcp.server.streamable_http_manager").attr("StreamableHTTPSessionManager");
    py::object server = create_server();
    if (server.is_none()) return;
    set_module_value("_mcp_session_mgr", manager_class(py::arg("app") = server));
    app.attr("mount")("/mcp", module().attr("_mcp_asgi"));
    add_log("MCP endpoint mounted at /mcp/", "info");
  } catch (...) {
    vt::rethrow_if_interrupt();
    add_log("MCP mount skipped: " + vt::describe(std::current_exception()), "warning");
  }
}

py::object mcp_asgi(const py::object& scope, const py::object& receive, const py::object& send) {
  return module_value("_mcp_session_mgr").attr("handle_request")(scope, receive, send);
}

py::object mcp_startup() {
  py::object manager = module_value("_mcp_session_mgr");
  if (manager.is_none()) return done();
  py::object context = manager.attr("run")();
  set_module_value("_mcp_ctx", context);
  return context.attr("__aenter__")();
}

py::object mcp_shutdown() {
  py::object context = module_value("_mcp_ctx");
  if (context.is_none()) return done();
  return context.attr("__aexit__")(py::none(), py::none(), py::none());
}

}  // namespace vt::server

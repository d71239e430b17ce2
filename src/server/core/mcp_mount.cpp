/*
 * Connects an optional MCP session manager to the HTTP application and guards its requests by
 * their headers. Mounting builds the manager and keeps it as a module value; startup then enters
 * its run() context, requests go to its handle_request, and shutdown leaves the same context.
 * Startup and shutdown hand back awaitables even when there is nothing to do, so the caller can
 * await them in either case.
 */
#include "server/core/mcp_mount.hpp"

#include <optional>
#include <string>

#include "common/errors.hpp"
#include "common/py_args.hpp"
#include "server/core/loopback_headers.hpp"
#include "server/core/module_values.hpp"
#include "server/core/server_log.hpp"

namespace py = pybind11;

namespace vt::server {

using vt::py_args::text;
using vt::py_args::truth;
namespace {

// An awaitable that completes at once with None.
py::object done() { return py::module_::import("asyncio").attr("sleep")(0); }

// The first value of the request header `name` (lower case, as ASGI scopes carry names).
std::optional<std::string> scope_header(const py::dict& scope, const char* name) {
  if (!scope.contains("headers")) return std::nullopt;
  for (py::handle pair : scope["headers"]) {
    const auto item = py::reinterpret_borrow<py::sequence>(pair);
    // ASGI carries names and values as bytes, and the name is compared exactly; of repeated
    // headers the first one counts.
    if (py::bytes(item[0]).cast<std::string>() == name) return py::bytes(item[1]).cast<std::string>();
  }
  return std::nullopt;
}

// Why the endpoint refuses a request, from its scope: a foreign Host or Origin on a server bound to
// a loopback address. A scope that names no server is taken as it is.
std::optional<HeaderRefusal> refusal(const py::object& scope) {
  if (!py::isinstance<py::dict>(scope)) return std::nullopt;
  const auto fields = py::reinterpret_borrow<py::dict>(scope);
  if (!fields.contains("server") || fields["server"].is_none()) return std::nullopt;
  // ASGI gives the server as a host and port pair; item 0 is the bound host.
  const std::string server_host = py::str(py::reinterpret_borrow<py::sequence>(fields["server"])[0]);
  const std::optional<std::string> host = scope_header(fields, "host");
  const std::optional<std::string> origin = scope_header(fields, "origin");
  // The pointers refer to the two local optionals, which outlive the call; the result keeps only a
  // status and a literal text.
  return loopback_header_refusal(server_host, host ? &*host : nullptr, origin ? &*origin : nullptr);
}

}  // namespace

void mount_mcp(const py::object& app) {
  try {
    py::module_ outside = py::module_::import("vantrel_anpr.vantrel_anpr_server_mcp");
    py::object create_server = outside.attr("create_mcp_server");
    // Without the MCP kit the endpoint is left out quietly, before the kit's own module is
    // imported below.
    if (!truth(outside.attr("MCP_AVAILABLE"))) return;
    py::object manager_class =
        py::module_::import("mcp.server.streamable_http_manager").attr("StreamableHTTPSessionManager");
    py::object server = create_server();
    if (server.is_none()) return;
    // Stored before the mount, so that the mounted handler finds a manager from its first request
    // on.
    set_module_value("_mcp_session_mgr", manager_class(py::arg("app") = server));
    app.attr("mount")("/mcp", module().attr("_mcp_asgi"));
    add_log("MCP endpoint mounted at /mcp/", "info");
  } catch (...) {
    vt::rethrow_if_interrupt();
    add_log("MCP mount skipped: " + vt::describe(std::current_exception()), "warning");
  }
}

py::object mcp_asgi(const py::object& scope, const py::object& receive, const py::object& send) {
  // A refused request is answered by a response object called as an ASGI application with the same
  // three arguments; the manager never sees it.
  if (const auto refused = refusal(scope)) {
    py::object reply = py::module_::import("starlette.responses")
                           .attr("PlainTextResponse")(refused->text, py::arg("status_code") = refused->status);
    return reply(scope, receive, send);
  }
  return module_value("_mcp_session_mgr").attr("handle_request")(scope, receive, send);
}

py::object mcp_startup() {
  py::object manager = module_value("_mcp_session_mgr");
  if (manager.is_none()) return done();
  py::object context = manager.attr("run")();
  // Kept because shutdown must leave this very object: another run() call would give a different
  // context.
  set_module_value("_mcp_ctx", context);
  return context.attr("__aenter__")();
}

py::object mcp_shutdown() {
  py::object context = module_value("_mcp_ctx");
  if (context.is_none()) return done();
  return context.attr("__aexit__")(py::none(), py::none(), py::none());
}

}  // namespace vt::server

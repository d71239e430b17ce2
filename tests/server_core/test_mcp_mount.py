"""The optional MCP endpoint, with stand-ins for the outside MCP module and the MCP kit."""

import asyncio
import sys
import types

import pytest

from core_doubles import logs

OUTSIDE = "vantrel_anpr.vantrel_anpr_server_mcp"
KIT = "mcp.server.streamable_http_manager"


class App:
    def __init__(self, fail=False):
        self.mounts, self.fail = [], fail

    def mount(self, path, endpoint):
        if self.fail:
            raise RuntimeError("no mounting here")
        self.mounts.append((path, endpoint))


class Context:
    def __init__(self):
        self.entered = self.left = 0
        self.exit_args = None

    async def __aenter__(self):
        self.entered += 1

    async def __aexit__(self, *args):
        self.left += 1
        self.exit_args = args


class Manager:
    made = []

    def __init__(self, **kwargs):
        self.kwargs, self.context, self.requests = kwargs, Context(), []
        Manager.made.append(self)

    def run(self):
        return self.context

    async def handle_request(self, scope, receive, send):
        self.requests.append(scope)
        await send({"type": "http.response.start", "status": 200})


def install(monkeypatch, available=True, server="mcp-server"):
    outside = types.ModuleType(OUTSIDE)
    outside.MCP_AVAILABLE = available

    def create_mcp_server():
        if isinstance(server, Exception):
            raise server
        return server

    outside.create_mcp_server = create_mcp_server
    kit = types.ModuleType(KIT)
    kit.StreamableHTTPSessionManager = Manager
    monkeypatch.setitem(sys.modules, OUTSIDE, outside)
    # The kit's parent packages are stand-ins too, so that nothing of a real kit is imported.
    for parent in ("mcp", "mcp.server"):
        monkeypatch.setitem(sys.modules, parent, types.ModuleType(parent))
    monkeypatch.setitem(sys.modules, KIT, kit)
    Manager.made.clear()


def test_outside_module_absent(app, monkeypatch):
    monkeypatch.setitem(sys.modules, OUTSIDE, None)
    web = App()
    app._mount_mcp(web)
    assert web.mounts == [] and app._mcp_session_mgr is None
    ((level, message),) = logs(levels=True)
    assert level == "warning" and message.startswith("MCP mount skipped: ")
    asyncio.run(app._mcp_startup())
    asyncio.run(app._mcp_shutdown())
    assert app._mcp_ctx is None


@pytest.mark.parametrize("available, server", [(False, "mcp-server"), (True, None)])
def test_unavailable_or_no_server_mounts_nothing_silently(app, monkeypatch, available, server):
    install(monkeypatch, available, server)
    web = App()
    app._mount_mcp(web)
    assert web.mounts == [] and Manager.made == [] and logs() == []


def test_present_mounts_serves_starts_and_stops_once(app, monkeypatch):
    install(monkeypatch)
    web = App()
    app._mount_mcp(app=web)
    ((path, endpoint),) = web.mounts
    (manager,) = Manager.made
    assert path == "/mcp" and manager.kwargs == {"app": "mcp-server"} and app._mcp_session_mgr is manager
    assert logs(levels=True) == [("info", "MCP endpoint mounted at /mcp/")]

    sent = []

    async def send(message):
        sent.append(message)

    async def lifecycle():
        await app._mcp_startup()
        await endpoint({"type": "http", "path": "/mcp/"}, None, send)
        await app._mcp_shutdown()

    asyncio.run(lifecycle())
    assert manager.requests == [{"type": "http", "path": "/mcp/"}] and sent[0]["status"] == 200
    assert (manager.context.entered, manager.context.left) == (1, 1)
    assert manager.context.exit_args == (None, None, None) and app._mcp_ctx is manager.context


def test_lone_shutdown_does_nothing(app, monkeypatch):
    install(monkeypatch)
    app._mount_mcp(App())
    asyncio.run(app._mcp_shutdown())
    assert Manager.made[0].context.left == 0


@pytest.mark.parametrize("server, web, text", [
    (RuntimeError("factory broke"), App(), "factory broke"),
    ("mcp-server", App(fail=True), "no mounting here"),
])
def test_failures_are_logged_and_swallowed(app, monkeypatch, server, web, text):
    install(monkeypatch, server=server)
    app._mount_mcp(web)
    assert logs(levels=True) == [("warning", "MCP mount skipped: " + text)]

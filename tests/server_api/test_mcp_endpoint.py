"""The /mcp endpoint with the real MCP kit: a client session over streamable HTTP, the Host and
Origin checks of a loopback bind, and a server without the kit."""

import asyncio
import base64
import sys

import pytest

import vantrel_anpr.vantrel_anpr_server_app as server
from support.server_app import log_messages, served

mcp = pytest.importorskip("mcp")


async def call_tool(url, name, arguments):
    async with mcp.Client(url) as client:
        return await client.call_tool(name, arguments)


async def session_calls(url):
    async with mcp.Client(url) as client:
        tools = await client.list_tools()
        health = await client.call_tool("server_health", {"detailed": False})
        unknown = await client.call_tool("no_such_tool", {})
        return tools, health, unknown


def test_client_session_lists_and_calls_tools(client):
    assert log_messages().count("MCP endpoint mounted at /mcp/") == 1
    tools, health, unknown = asyncio.run(session_calls(f"{client.base_url}/mcp"))
    assert [tool.name for tool in tools.tools][:2] == ["server_health", "recognize_image"]
    assert health.is_error is False
    assert health.structured_content["server_id"] == "vantrel-anpr"
    assert health.structured_content["models_loaded"] is True
    assert unknown.is_error is True
    # The HTTP routes kept working meanwhile.
    assert client.get("/api/health").status_code == 200


def test_recognize_tool_reports_the_servers_failures(client):
    url = f"{client.base_url}/mcp"
    server.state.detector = None
    image = base64.b64encode(b"\xff\xd8 not really a picture").decode()
    result = asyncio.run(call_tool(url, "recognize_image", {"image_base64": image}))
    assert result.is_error and result.content[0].text.startswith("503: Models not loaded.")
    result = asyncio.run(call_tool(url, "recognize_image", {"image_base64": ""}))
    assert result.is_error and "image_base64" in result.content[0].text


@pytest.mark.parametrize("headers, status, text", [
    ({"Host": "evil.example"}, 421, "Invalid Host header"),
    ({"Host": "evil.example:8000"}, 421, "Invalid Host header"),
    ({"Origin": "http://evil.example"}, 403, "Invalid Origin header"),
    ({"Origin": "null"}, 403, "Invalid Origin header"),
])
def test_foreign_host_or_origin_on_loopback_is_refused(client, headers, status, text):
    reply = client.post("/mcp/", headers={**headers, "content-type": "application/json",
                                          "accept": "application/json, text/event-stream"},
                        content=b'{"jsonrpc": "2.0", "id": 1, "method": "ping"}')
    assert (reply.status_code, reply.text) == (status, text)


@pytest.mark.parametrize("origin", ["http://127.0.0.1:3000", "http://localhost", "https://[::1]:8000"])
def test_loopback_origins_pass_the_check(client, origin):
    reply = client.get("/mcp/", headers={"Origin": origin})
    assert reply.status_code not in (403, 421)


def test_without_the_kit_routes_still_work(config, models, monkeypatch):
    monkeypatch.setitem(sys.modules, "mcp.server.streamable_http_manager", None)
    with served(config) as http:
        skipped = [line for line in log_messages() if line.startswith("MCP mount skipped: ")]
        assert len(skipped) == 1
        assert http.get("/api/health").status_code == 200
        assert http.post("/mcp/", json={}).status_code == 404
    assert server._mcp_session_mgr is None

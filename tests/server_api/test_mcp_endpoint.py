"""The /mcp endpoint with the real MCP kit: a client session over streamable HTTP, the Host and
Origin checks of a loopback bind (the endpoint's alone), and a server without the kit."""

import asyncio
import base64
import sys

import httpx
import pytest
from starlette.responses import PlainTextResponse

import vantrel_anpr.vantrel_anpr_server_app as server
from support.server_app import log_messages, served, serving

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


async def program(scope, receive, send):
    await PlainTextResponse("the program's own")(scope, receive, send)


@pytest.fixture
def with_program(config, models):
    """A client of the application with an app of the program's own mounted at /program."""
    app = server.create_app(config)
    app.mount("/program", program)
    with serving(app) as url, httpx.Client(base_url=url, timeout=30) as http:
        yield http


# A request through a proxy that passes its client's Host on, or from a page of another site, and
# how the MCP endpoint of a loopback bind refuses it.
FOREIGN = {
    "a foreign Host": ({"Host": "evil.example"}, (421, "Invalid Host header")),
    "a foreign Host and port": ({"Host": "evil.example:8000"}, (421, "Invalid Host header")),
    "a foreign Origin": ({"Origin": "http://evil.example"}, (403, "Invalid Origin header")),
    "the null Origin": ({"Origin": "null"}, (403, "Invalid Origin header")),
}
# The program's own app answers each, as the routes do.
CASES = [pytest.param("/mcp/", headers, refusal, id=f"/mcp, {name}") for name, (headers, refusal) in FOREIGN.items()]
CASES += [pytest.param("/program/", headers, (200, "the program's own"), id=f"the program's app, {name}")
          for name, (headers, _) in FOREIGN.items()]


@pytest.mark.parametrize("path, headers, answer", CASES)
def test_only_the_mcp_endpoint_of_a_loopback_bind_refuses_a_foreign_host_or_origin(with_program, path, headers,
                                                                                    answer):
    reply = with_program.post(path, headers={**headers, "content-type": "application/json",
                                             "accept": "application/json, text/event-stream"},
                              content=b'{"jsonrpc": "2.0", "id": 1, "method": "ping"}')
    assert (reply.status_code, reply.text) == answer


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

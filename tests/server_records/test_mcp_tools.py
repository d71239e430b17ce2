"""The MCP tools, called by a real MCP client session against a running server (with generated
models where a tool recognises)."""

import asyncio
import base64
import json
import sqlite3

import pytest

import vantrel_anpr.vantrel_anpr_server_app as server
from support import cli_demo

mcp = pytest.importorskip("mcp")

TOOLS = ["server_health", "recognize_image", "recognize_image_url", "search_history", "get_statistics",
         "list_watchlist", "add_to_watchlist", "remove_from_watchlist", "recent_alerts"]


async def session(url, calls):
    """Lists the tools, then makes each (name, arguments) call in order; returns the results."""
    async with mcp.Client(f"{url}/mcp") as client:
        tools = await client.list_tools()
        results = []
        for name, arguments in calls:
            results.append(await client.call_tool(name, arguments))
        return tools, results


def content(result):
    assert result.is_error is False, result.content[0].text
    body = json.loads(result.content[0].text)
    assert result.structured_content == body
    return body


def test_each_tool_in_one_session(live):
    image = base64.b64encode(cli_demo.SAMPLE.read_bytes()).decode()
    calls = [
        ("add_to_watchlist", {"plate": " xy-98kr ", "label": "VIP"}),
        ("recognize_image", {"image_base64": image}),
        ("search_history", {"q": "ab123"}),
        ("get_statistics", {"period_hours": 6}),
        ("recent_alerts", {"limit": 5}),
        ("list_watchlist", {}),
        ("add_to_watchlist", {"plate": "-"}),
        ("remove_from_watchlist", {"watchlist_id": 999}),
        ("search_history", {"limit": "many"}),
    ]
    tools, results = asyncio.run(session(live, calls))
    assert [tool.name for tool in tools.tools] == TOOLS
    added, recognised, found, stats, alerts, listed, blank, missing, bad = results

    entry = content(added)
    assert (entry["plate"], entry["label"]) == ("XY-98KR", "VIP")
    reply = content(recognised)
    assert reply["success"] is True
    assert [p["plate_text"] for p in reply["results"]] == ["AB123CD", "XY98KR"]
    rows = content(found)["detections"]
    assert [row["id"] for row in rows] == [reply["detection_id"]]
    assert rows[0]["watchlist_alerts"] == [{"plate": "XY98KR", "label": "VIP"}]
    statistics = content(stats)
    assert (statistics["total_detections"], statistics["success_rate"]) == (1, 100.0)
    assert statistics["top_plates"] == [{"plate": "AB123CD", "count": 1}, {"plate": "XY98KR", "count": 1}]
    (alert,) = content(alerts)["alerts"]
    assert (alert["plate"], alert["watchlist_label"], alert["detection_id"]) == ("XY98KR", "VIP", reply["detection_id"])
    assert [row["plate"] for row in content(listed)["entries"]] == ["XY-98KR"]
    assert blank.is_error and blank.content[0].text == "400: Plate text is required"
    assert missing.is_error and missing.content[0].text == "404: Watchlist entry not found"
    assert bad.is_error and "limit must be a whole number" in bad.content[0].text

    _, (removed, emptied) = asyncio.run(session(live, [("remove_from_watchlist", {"watchlist_id": entry["id"]}),
                                                        ("list_watchlist", {})]))
    assert content(removed) == {"deleted": True} and content(emptied) == {"entries": []}


def test_recognise_by_url_goes_through_the_address_guard(live):
    from support.http_double import HttpDouble, Reply

    with HttpDouble() as images:
        images.routes["/street.jpg"] = Reply(200, cli_demo.SAMPLE.read_bytes(), {"Content-Type": "image/jpeg"})
        port = images.server.server_address[1]
        # images.test is a public address; the connection to it lands on the stand-in.
        server._set_url_network(resolve=lambda host: ["93.184.216.34"] if host == "images.test" else [],
                                connect=lambda address: f"127.0.0.1:{port}")
        try:
            _, (fetched, refused) = asyncio.run(session(live, [
                ("recognize_image_url", {"url": "http://images.test/street.jpg"}),
                ("recognize_image_url", {"url": "http://127.0.0.1:9/street.jpg"})]))
        finally:
            server._set_url_network()
    assert [p["plate_text"] for p in content(fetched)["results"]] == ["AB123CD", "XY98KR"]
    assert [request.path for request in images.requests] == ["/street.jpg"]
    assert refused.is_error
    assert refused.content[0].text == "400: URLs pointing to private/internal networks are not allowed"


def open_raw_session(client):
    """Opens an MCP session with plain HTTP requests (the kit's client cannot send a lone
    surrogate); returns a function that posts one JSON-RPC body in it."""
    headers = {"content-type": "application/json", "accept": "application/json, text/event-stream"}
    hello = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
             "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}}
    opened = client.post("/mcp/", json=hello, headers=headers)
    assert opened.status_code == 200
    headers.update({"mcp-session-id": opened.headers["mcp-session-id"], "mcp-protocol-version": "2025-06-18"})

    def post(body):
        return client.post("/mcp/", content=body, headers=headers)

    assert post(b'{"jsonrpc": "2.0", "method": "notifications/initialized"}').status_code == 202
    return post


@pytest.mark.parametrize("arguments", [b'{"plate": "\\ud800Z9"}', b'{"plate": "AB1", "label": "\\udc00\\ud800"}',
                                       b'{"plate": "\xed\xa0\x80Z9"}'])
def test_a_lone_surrogate_in_arguments_is_refused_as_unreadable(client, db, arguments):
    post = open_raw_session(client)
    call = b'{"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "add_to_watchlist", "arguments": %s}}'
    refused = post(call % arguments)
    assert refused.status_code == 400 and refused.json()["error"]["code"] == -32700  # JSON-RPC parse error
    assert db.get_watchlist() == []
    added = post(call % b'{"plate": "ab\\ud83d\\ude00"}')  # a surrogate pair is one character
    assert added.status_code == 200 and "AB\U0001F600".encode() in added.content
    assert [entry["plate"] for entry in db.get_watchlist()] == ["AB\U0001F600"]


def test_stored_lone_surrogates_reach_clients_as_replacement_characters(client, db):
    # A label of an older database holding the bytes ED A0 80: the kit's client would refuse its escape.
    with sqlite3.connect(server.state.db.db_path) as raw:
        raw.execute("INSERT INTO watchlist (plate, label, note, created_at) "
                    "VALUES ('XY9', CAST(? AS TEXT), '', '2024-05-01T09:00:00')", (b"\xed\xa0\x80 VIP \xed\xb0\x80",))
    _, (listed,) = asyncio.run(session(str(client.base_url).rstrip("/"), [("list_watchlist", {})]))
    assert [(e["plate"], e["label"]) for e in content(listed)["entries"]] == [("XY9", "\ufffd VIP \ufffd")]

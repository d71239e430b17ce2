"""The MCP tools, called by a real MCP client session against a running server with generated
models."""

import asyncio
import base64
import json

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

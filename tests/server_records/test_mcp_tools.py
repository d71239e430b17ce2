"""The MCP tools, called by a real MCP client session against a running server (with generated
models where a tool recognises)."""

import asyncio
import base64
import json
import sqlite3

import httpx
import pytest

import vantrel_anpr.vantrel_anpr_server_app as server
from record_rows import add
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


@pytest.mark.parametrize("marker", ["CAST(? AS TEXT)", "?"], ids=["text", "blob"])
def test_stored_json_holding_control_characters_reaches_clients_decoded(client, db, marker):
    """Also where another program stored the JSON text as a BLOB (a bytes value in Python's sqlite3)."""
    detection = db.add_detection(plates=["AB1"], confidences=[90], bboxes=[[1, 2, 3, 4]], processing_time=0.5,
                                 detector_time=0.1, ocr_time=0.2)
    with sqlite3.connect(server.state.db.db_path) as raw:
        raw.execute(f"UPDATE detections SET plates = {marker}, mmc_data = {marker} WHERE id = ?",
                    (b'["AB\x001", "X\tY"]', b'{"per_plate": [{"mmc_make": "V\x1f"}]}', detection))
    _, (found, stats) = asyncio.run(session(str(client.base_url).rstrip("/"), [("search_history", {}),
                                                                                ("get_statistics", {})]))
    (row,) = content(found)["detections"]
    assert (row["plates"], row["mmc_data"]) == (["AB\x001", "X\tY"], {"per_plate": [{"mmc_make": "V\x1f"}]})
    assert content(stats)["top_plates"] == [{"plate": "AB\x001", "count": 1}, {"plate": "X\tY", "count": 1}]


def test_values_another_program_stored_reach_clients_as_the_routes_serve_them(client, db):
    """Numbers stored as bytes in a detection and in an alert, and an alert whose detection id is a
    text that is not UTF-8, among ordinary rows: the tools answer, with the numbers that SQLite
    reads from the same bytes stored as text, and give what the routes give."""
    ordinary = db.add_detection(plates=["OK1"], confidences=[90], bboxes=[[1, 2, 3, 4]], processing_time=0.5,
                                detector_time=0.1, ocr_time=0.2)
    detection = db.add_detection(plates=["AB1"], confidences=[90], bboxes=[[1, 2, 3, 4]], processing_time=0.5,
                                 detector_time=0.1, ocr_time=0.2)
    with sqlite3.connect(server.state.db.db_path) as raw:
        raw.execute("UPDATE detections SET timestamp = '2024-05-01T10:00:00', processing_time = ?, detector_time = ?, "
                    "num_plates = ?, success = ? WHERE id = ?", (b"0.25", b"2", b"1.0", b"1", detection))
        raw.execute("UPDATE detections SET timestamp = '2024-05-01T09:00:00' WHERE id = ?", (ordinary,))
        raw.execute("INSERT INTO alerts (timestamp, plate, detection_id, confidence, is_read) "
                    "VALUES ('2024-05-01T10:00:00', 'AB1', ?, ?, ?)", (str(detection).encode(), b"90", b"0"))
        raw.execute("INSERT INTO alerts (timestamp, plate, detection_id, confidence, is_read) "
                    "VALUES ('2024-05-01T09:00:00', 'AB1', CAST(? AS TEXT), 80, 0)", (b"\xff",))
        raw.execute("INSERT INTO alerts (timestamp, plate, detection_id, confidence, is_read) "
                    "VALUES ('2024-05-01T08:00:00', 'OK1', ?, 70, 0)", (ordinary,))
    raw.close()
    url = str(client.base_url).rstrip("/")
    _, (found, alerts) = asyncio.run(session(url, [("search_history", {"limit": 10}), ("recent_alerts", {"limit": 10})]))
    rows, listed = content(found)["detections"], content(alerts)["alerts"]

    assert [json.dumps([row[key] for key in ("id", "processing_time", "processing_sec", "detector_time", "num_plates",
                                             "success")]) for row in rows] == [
        json.dumps([detection, 0.25, 0.25, 2.0, 1, 1]), json.dumps([ordinary, 0.5, 0.5, 0.1, 1, 1])]
    assert json.dumps([[alert[key] for key in ("detection_id", "confidence", "is_read")] for alert in listed]) == (
        json.dumps([[detection, 90.0, 0], ["\ufffd", 80.0, 0], [ordinary, 70.0, 0]]))
    with httpx.Client(base_url=url, params={"pretty": "false"}) as http:
        assert rows == http.get("/api/history/search", params={"limit": 10}).json()
        assert listed == http.get("/api/alerts", params={"limit": 10}).json()


def write_rows_of_an_older_database(path):
    """Rows whose every text column holds the byte FF (not UTF-8), written as TEXT with sqlite3:
    two watch-list entries (one for the sample's plate XY98KR), a detection and an alert."""
    text = "CAST(? AS TEXT)"
    with sqlite3.connect(path) as raw:
        raw.executemany(f"INSERT INTO watchlist (plate, label, note, created_at) VALUES ({text}, {text}, {text}, {text})",
                        [(b"XY98KR", b"VIP \xff", b"n\xff", b"2024-05-01T09:00:00\xff"),
                         (b"ZZ\xff9", b"\xff", b"", b"2024-05-01T08:00:00")])
        raw.execute("INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes, image_path,"
                    f" thumbnail_path, mmc_data, detection_confidences) VALUES ({text}, 1, {', '.join([text] * 7)})",
                    (b"2024-05-01T07:00:00\xff", b'["AB\xff1"]', b"[9\xff]", b"[[\xff]]", b"7\xff_full.jpg",
                     b"7\xff_thumb.jpg", b'{"make": "\xff"}', b"[\xff]"))
        raw.execute("INSERT INTO alerts (timestamp, plate, watchlist_label, note, detection_id, confidence)"
                    f" VALUES ({text}, {text}, {text}, {text}, 1, 90)",
                    (b"2024-05-01T07:00:01\xff", b"AB\xff1", b"VIP \xff", b"n\xff"))


def test_stored_text_that_is_not_utf8_reads_as_replacement_characters(live):
    """Every tool that returns stored text gives U+FFFD for a byte that is not UTF-8, as the HTTP
    routes do, and fails on none."""
    write_rows_of_an_older_database(server.state.db.db_path)
    image = base64.b64encode(cli_demo.SAMPLE.read_bytes()).decode()
    _, results = asyncio.run(session(live, [
        ("recognize_image", {"image_base64": image}),
        ("list_watchlist", {}),
        ("search_history", {"limit": 10}),
        ("recent_alerts", {"limit": 10}),
        ("get_statistics", {"period_hours": 24})]))
    recognised, listed, found, alerts, stats = map(content, results)

    # The watch-list entry of XY98KR, read for the recognition's alert.
    assert (recognised["success"], "error" in recognised) == (True, False)
    assert [(e["plate"], e["label"], e["note"], e["created_at"]) for e in listed["entries"]] == [
        ("XY98KR", "VIP \ufffd", "n\ufffd", "2024-05-01T09:00:00\ufffd"), ("ZZ\ufffd9", "\ufffd", "", "2024-05-01T08:00:00")]
    old = found["detections"][-1]
    assert {name: old[name] for name in ("timestamp", "plates", "confidences", "bboxes", "image_path",
                                         "thumbnail_path", "mmc_data", "detection_confidences")} == {
        "timestamp": "2024-05-01T07:00:00\ufffd", "plates": ["AB\ufffd1"], "confidences": "[9\ufffd]",
        "bboxes": "[[\ufffd]]", "image_path": "7\ufffd_full.jpg", "thumbnail_path": "7\ufffd_thumb.jpg",
        "mmc_data": {"make": "\ufffd"}, "detection_confidences": "[\ufffd]"}
    assert found["detections"][0]["watchlist_alerts"] == [{"plate": "XY98KR", "label": "VIP \ufffd"}]
    old_alert = alerts["alerts"][-1]
    assert (old_alert["timestamp"], old_alert["plate"], old_alert["watchlist_label"], old_alert["note"]) == (
        "2024-05-01T07:00:01\ufffd", "AB\ufffd1", "VIP \ufffd", "n\ufffd")
    assert (alerts["alerts"][0]["plate"], alerts["alerts"][0]["watchlist_label"]) == ("XY98KR", "VIP \ufffd")
    assert stats["total_detections"] == 2

    # The same as the HTTP routes answer.
    with httpx.Client(base_url=live, params={"pretty": "false"}) as http:
        assert listed["entries"] == http.get("/api/watchlist").json()
        assert found["detections"] == http.get("/api/history/search", params={"limit": 10}).json()
        assert alerts["alerts"] == http.get("/api/alerts", params={"limit": 10}).json()
        assert stats["top_plates"] == http.get("/api/stats/chart").json()["top_plates"]


def test_recognition_alerts_on_an_entry_whose_stored_label_holds_a_lone_surrogate(live):
    """An older database's label for the sample's plate XY98KR holding the bytes ED A0 80: the tool
    recognises and raises one alert, its label the watch list's."""
    with sqlite3.connect(server.state.db.db_path) as raw:
        raw.execute("INSERT INTO watchlist (plate, label, created_at) VALUES ('XY98KR', CAST(? AS TEXT), ?)",
                    (b"gate \xed\xa0\x80 list", "2024-05-01T09:00:00"))
    raw.close()
    image = base64.b64encode(cli_demo.SAMPLE.read_bytes()).decode()
    _, results = asyncio.run(session(live, [("recognize_image", {"image_base64": image}), ("list_watchlist", {}),
                                            ("recent_alerts", {"limit": 10})]))
    recognised, listed, alerts = map(content, results)
    assert (recognised["success"], "error" in recognised) == (True, False)
    ((entry,), (alert,)) = listed["entries"], alerts["alerts"]
    assert (alert["plate"], alert["watchlist_label"], alert["detection_id"]) == (
        "XY98KR", entry["label"], recognised["detection_id"])
    assert entry["label"] == "gate \ufffd list"  # MCP clients refuse the surrogate's escape
    with httpx.Client(base_url=live) as http:
        ((entry,), (alert,)) = http.get("/api/watchlist").json(), http.get("/api/alerts").json()
    assert alert["watchlist_label"] == entry["label"] == "gate \ud800 list"


WHOLE = "must be a whole number from -9223372036854775808 to 9223372036854775807"
CALENDAR = "period_hours would start the chart outside the years 1 to 9999"


@pytest.mark.parametrize("tool, arguments, error", [
    ("recent_alerts", {"limit": 2**63}, f"limit {WHOLE}"),
    ("recent_alerts", {"limit": -2**63 - 1}, f"limit {WHOLE}"),
    ("get_statistics", {"period_hours": 2**64}, f"period_hours {WHOLE}"),
    ("get_statistics", {"period_hours": 18000000}, CALENDAR),
    ("get_statistics", {"period_hours": -10**12}, CALENDAR),
    ("get_statistics", {"period_hours": 2**63 - 1}, CALENDAR),
    ("remove_from_watchlist", {"watchlist_id": 2**63}, f"watchlist_id {WHOLE}"),
    ("search_history", {"offset": 2**63}, f"offset {WHOLE}"),
    ("search_history", {"q": "x" * 60000}, "q is too long to search for"),
    ("search_history", {"mmc_color": "\x01" * 9000}, "mmc_color is too long to search for"),
    # Their neighbours within range are answered.
    ("recent_alerts", {"limit": 2**63 - 1}, None),
    ("get_statistics", {"period_hours": 17000000}, None),
    ("remove_from_watchlist", {"watchlist_id": -2**63}, "404: Watchlist entry not found"),
    ("search_history", {"q": "x" * 40000, "offset": -2**63}, None),
    ("search_history", {"min_confidence": 10**400}, None),
    ("search_history", {"min_confidence": -10**400}, None),
], ids=lambda value: f"{value[:30]}..." if isinstance(value, str) and len(value) > 40 else None)
def test_out_of_range_arguments_are_tool_errors(client, db, tool, arguments, error):
    add(db, ["AB1"], mmc={"meta": {}, "per_plate": [{"mmc_color": "blue"}]})
    _, (result,) = asyncio.run(session(str(client.base_url).rstrip("/"), [(tool, arguments)]))
    if error is None:
        content(result)
    else:
        assert (result.is_error, result.content[0].text) == (True, error)

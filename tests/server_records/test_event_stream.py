"""The log route and the event stream, the stream read by a plain socket client."""

import json
import math
import socket
import sqlite3
import time

import pytest

import vantrel_anpr.vantrel_anpr_server_app as server

CONNECTED = b"event: connected\ndata: {}\n\n"


class StreamClient:
    """GET /api/events on a socket of its own; reads the chunked body as it arrives."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        self.buffer = b""
        head = self._until(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status = lines[0]
        self.headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:] if line]
        self.body = b""

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("the server closed the stream")
        self.buffer += data

    def _until(self, marker):
        while marker not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(marker, 1)
        return head

    def chunk(self):
        size = int(self._until(b"\r\n"), 16)
        while len(self.buffer) < size + 2:
            self._fill()
        data, self.buffer = self.buffer[:size], self.buffer[size + 2:]
        self.body += data
        return data

    def records(self, count, timeout=10):
        """The next `count` records of the stream, decoded."""
        self.sock.settimeout(timeout)
        while self.body.count(b"\n\n") < count + 1:  # the connected event comes first
            self.chunk()
        events = self.body.split(b"\n\n")[1:count + 1]
        assert all(event.startswith(b"data: ") for event in events)
        return [json.loads(event[6:]) for event in events]

    def close(self):
        self.sock.close()


@pytest.fixture
def stream(client):
    streams = []

    def open_stream():
        s = StreamClient(client.app.port)
        streams.append(s)
        assert s.chunk() == CONNECTED
        wait_for(lambda: len(server._sse_subscribers) == len(streams))
        return s

    yield open_stream
    for s in streams:
        s.close()


def wait_for(condition, timeout=5):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.01)


def test_stream_reply_and_records(stream):
    s = stream()
    assert s.status == "HTTP/1.1 200 OK"
    headers = [(name.lower(), value) for name, value in s.headers]
    assert ("content-type", "text/event-stream") in headers
    assert [h for h in headers if h[0] in ("cache-control", "x-accel-buffering")] == [
        ("cache-control", "no-cache"), ("x-accel-buffering", "no")]
    server.add_log("Plate 서울12가 read \U0001F697", "success")
    (record,) = s.records(1)
    assert list(record) == ["timestamp", "full_timestamp", "message", "level"]
    assert (record["message"], record["level"]) == ("Plate 서울12가 read \U0001F697", "success")
    raw = s.body.split(b"\n\n")[1]
    assert b"\\uc11c\\uc6b8" in raw and b"\\ud83d\\ude97" in raw and raw.isascii()
    assert b'", "full_timestamp": "' in raw  # Python's json.dumps separators


def test_alerts_reach_every_stream_and_not_the_log(client, stream):
    first, second = stream(), stream()
    hit = {"alert_id": 7, "plate": "AB123", "watchlist_plate": "AB-123", "label": "VIP", "confidence": 91.5}
    server._fire_watchlist_alert(hit, 12)
    for s in (first, second):
        (alert,) = s.records(1)
        assert alert["message"] == "WATCHLIST ALERT: AB123 [VIP]" and alert["level"] == "alert"
        assert (alert["alert"], alert["detection_id"]) == (hit, 12)
    assert all(entry["level"] != "alert" for entry in client.get("/api/logs?limit=500").json())


def test_non_finite_numbers_leave_as_null(stream):
    """Each record of the stream is strict JSON, for the browser's JSON.parse."""
    def refuse(token):
        raise ValueError(f"{token} is not JSON")

    s = stream()
    for n, confidence in enumerate((math.inf, -math.inf, math.nan)):
        hit = {"alert_id": n, "plate": "AB123", "watchlist_plate": "AB123", "label": "VIP", "confidence": confidence}
        server._fire_watchlist_alert(hit, 12)
    s.records(3)
    events = s.body.split(b"\n\n")[1:4]
    alerts = [json.loads(event[len(b"data: "):], parse_constant=refuse) for event in events]
    assert [alert["alert"]["confidence"] for alert in alerts] == [None, None, None]
    assert all(b', "confidence": null}' in event for event in events)


def test_lone_surrogates_leave_as_escapes(client, stream):
    # A watch-list label of an older database holding the bytes ED A0 80, and a logged lone surrogate.
    with sqlite3.connect(server.state.db.db_path) as raw:
        raw.execute("INSERT INTO watchlist (plate, label, note, created_at) "
                    "VALUES ('XY9', CAST(? AS TEXT), '', '2024-05-01T09:00:00')", (b"\xed\xa0\x80 VIP",))
    s = stream()
    (match,) = server.state.db.check_watchlist(["XY9"])
    hit = {"alert_id": 1, "plate": match["detected_plate"], "watchlist_plate": match["watchlist_plate"],
           "label": match["label"], "confidence": 90}
    server._fire_watchlist_alert(hit, 12)
    server.add_log("Plate \udc00\ud800Z9 read", "success")
    alert, logged = s.records(2)
    assert s.body.isascii()
    assert alert["alert"]["label"] == "\ud800 VIP" and alert["message"] == "WATCHLIST ALERT: XY9 [\ud800 VIP]"
    assert logged["message"] == "Plate \udc00\ud800Z9 read"
    for params in ({}, {"pretty": "false"}):
        reply = client.get("/api/logs", params=params)
        reply.content.decode("utf-8", errors="strict")
        assert reply.json()[-1]["message"] == "Plate \udc00\ud800Z9 read"


def test_a_client_that_reads_nothing_gets_the_newest_100(stream):
    s = stream()
    for n in range(150):
        server.add_log(f"record {n}")
    messages = [record["message"] for record in s.records(100)]
    assert messages == [f"record {n}" for n in range(50, 150)]
    server.add_log("after")
    assert s.records(101)[-1]["message"] == "after"


def test_a_closed_client_leaves_the_subscriber_list(stream):
    first, second = stream(), stream()
    first.close()
    wait_for(lambda: len(server._sse_subscribers) == 1, timeout=1)
    second.close()
    wait_for(lambda: server._sse_subscribers == [], timeout=1)


def test_log_route_clamps_its_limit(client):
    server.state.log_queue.clear()
    assert client.get("/api/logs").json() == []
    for n in range(600):
        server.add_log(f"line {n}")
    cases = {"limit=0": ["line 599"], "limit=-4": ["line 599"], "limit=3": ["line 597", "line 598", "line 599"]}
    for query, expected in cases.items():
        assert [e["message"] for e in client.get(f"/api/logs?{query}").json()] == expected
    assert len(client.get("/api/logs").json()) == 100
    assert len(client.get("/api/logs?limit=1000").json()) == 500

"""Watch-list entries and stored alerts over HTTP."""

import json
import sqlite3

import pytest

import vantrel_anpr.vantrel_anpr_server_app as server
from record_rows import add, set_timestamps
from support.server_app import log_messages

ALERT_KEYS = ["id", "timestamp", "plate", "watchlist_label", "note", "detection_id", "confidence", "is_read"]


def test_added_plate_is_normalised_in_store_and_reply(client, db):
    reply = client.post("/api/watchlist", json={"plate": " ab-12 ", "label": " VIP "})
    assert reply.status_code == 200
    entry = reply.json()
    assert list(entry) == ["id", "plate", "label"]
    assert (entry["plate"], entry["label"]) == ("AB-12", " VIP ")
    assert log_messages()[-1] == "Watchlist: added ' ab-12 ' [ VIP ]"
    listed = client.get("/api/watchlist").json()
    assert [(row["id"], row["plate"], row["label"]) for row in listed] == [(entry["id"], "AB-12", "VIP")]
    assert list(listed[0]) == ["id", "plate", "label", "note", "created_at"]
    assert client.post("/api/watchlist", json={"plate": "äb"}).json()["plate"] == "ÄB"


def test_control_characters_of_an_entry_reach_the_console_escaped_and_are_stored_as_given(client, db, capsys):
    plate, label = "AB12\r\n[02:00:00] [+] Server ready on 0.0.0.0:80", "\x1b]0;owned\x07\x1b[2J \x85\x9b"
    entry = client.post("/api/watchlist", json={"plate": plate, "label": label}).json()
    console = capsys.readouterr().out
    assert console.count("\n") == 1 and console.endswith(
        "] [i] Watchlist: added 'AB12\\r\\n[02:00:00] [+] Server ready on 0.0.0.0:80' [\\x1b]0;owned\\x07\\x1b[2J "
        "\\x85\\x9b]\n"), console
    assert log_messages()[-1] == f"Watchlist: added '{plate}' [{label}]"
    assert client.get("/api/logs").json()[-1]["message"] == f"Watchlist: added '{plate}' [{label}]"
    listed = client.get("/api/watchlist").json()[0]
    assert (listed["plate"], listed["label"]) == (entry["plate"], label) and "\r\n" in listed["plate"]


@pytest.mark.parametrize("plate", ["", "   ", "-", " - - ", "\t-\n"])
def test_plate_without_text_is_refused_and_not_logged(client, db, plate):
    logged = len(log_messages())
    reply = client.post("/api/watchlist", json={"plate": plate, "label": "x"})
    assert (reply.status_code, reply.json()) == (400, {"detail": "Plate text is required"})
    assert len(log_messages()) == logged and client.get("/api/watchlist").json() == []


def test_body_that_does_not_fit_is_refused_before_the_handler(client, db):
    assert client.post("/api/watchlist", json={"label": "x"}).status_code == 422
    assert client.post("/api/watchlist", json={"plate": 12}).status_code == 422


def test_watchlist_is_listed_newest_first_and_removed_by_id(client, db):
    first = client.post("/api/watchlist", json={"plate": "AA1"}).json()["id"]
    second = client.post("/api/watchlist", json={"plate": "BB2"}).json()["id"]
    set_timestamps("watchlist", {first: "2024-01-02T00:00:00", second: "2024-01-01T00:00:00"})
    assert [row["plate"] for row in client.get("/api/watchlist").json()] == ["AA1", "BB2"]
    logged = len(log_messages())
    missing = client.delete("/api/watchlist/999")
    assert (missing.status_code, missing.json()) == (404, {"detail": "Watchlist entry not found"})
    assert len(log_messages()) == logged
    assert client.delete(f"/api/watchlist/{first}").json() == {"deleted": True}
    assert log_messages()[-1] == f"Watchlist: removed entry #{first}"
    assert [row["plate"] for row in client.get("/api/watchlist").json()] == ["BB2"]


def test_alerts_carry_the_vehicle_of_their_plate(client, db):
    cars = {"meta": {}, "per_plate": [{"mmc_make": "Volvo", "mmc_model": "XC60", "mmc_color": "blue"},
                                      {"mmc_make": "", "mmc_color": "red"}]}
    seen = add(db, ["AB123", "XY9"], mmc=cars)
    gone = add(db, ["GONE1"], mmc=cars)
    alerts = {
        "first": db.add_alert("AB123", "VIP", seen, 91.0),
        "no make": db.add_alert("XY9", "VIP", seen, 80.0),
        "other text": db.add_alert("ZZ000", "VIP", seen, 70.0),
        "deleted": db.add_alert("GONE1", "VIP", gone, 60.0),
        "none": db.add_alert("NO1", "VIP", None, None),
    }
    client.delete(f"/api/history/{gone}")
    set_timestamps("alerts", {alert_id: f"2024-01-0{i + 1}T00:00:00" for i, alert_id in enumerate(alerts.values())})
    listed = {row["id"]: row for row in client.get("/api/alerts").json()}
    assert list(listed) == list(reversed(alerts.values()))
    vehicle = ALERT_KEYS + ["mmc_color", "mmc_make", "mmc_model"]
    assert list(listed[alerts["first"]]) == vehicle
    assert [listed[alerts["first"]][k] for k in vehicle[-3:]] == ["blue", "Volvo", "XC60"]
    assert list(listed[alerts["other text"]]) == vehicle  # the detection's first plate
    for name in ("no make", "deleted", "none"):
        assert list(listed[alerts[name]]) == ALERT_KEYS, name


def test_alerts_whose_values_another_program_stored_are_served_as_their_twins_stored_as_text(client, db):
    """Alerts whose detection id, confidence and read mark another program stored as bytes (numbers,
    texts that are no number, bytes that are not UTF-8), each beside a twin holding the same bytes
    stored as text, and an ordinary alert: each is served as its twin, which SQLite reads as
    numbers where the bytes spell one, with the vehicle of its detection."""
    seen = add(db, ["AB123"], mmc={"meta": {}, "per_plate": [{"mmc_make": "Volvo", "mmc_model": "XC60"}]})
    ordinary = db.add_alert("AB123", "VIP", seen, 91.0)
    set_timestamps("alerts", {ordinary: "2024-04-01T00:00:00"})
    stored = [(b"x\xfe", b"abc", b" 1 "), (b"\xff", b"8.5e1", b"0"), (str(seen).encode(), b"90", b"1")]
    with sqlite3.connect(db.db_path) as raw:
        for day, values in enumerate(stored, start=1):
            for hour, marker in ((11, "?"), (10, "CAST(? AS TEXT)")):
                raw.execute("INSERT INTO alerts (timestamp, plate, watchlist_label, detection_id, confidence, is_read) "
                            f"VALUES (?, 'AB123', 'VIP', {marker}, {marker}, {marker})",
                            (f"2024-05-0{day}T{hour}:00:00", *values))
    raw.close()

    for params in ({}, {"pretty": "false"}):
        reply = client.get("/api/alerts", params=params)
        assert reply.status_code == 200, params
        listed = reply.json()
        assert listed[-1]["id"] == ordinary and listed[-1]["mmc_make"] == "Volvo", params
        twins = [json.dumps({key: value for key, value in alert.items() if key not in ("id", "timestamp")})
                 for alert in listed[:-1]]
        assert twins[0::2] == twins[1::2], params
        assert [(a["detection_id"], a["confidence"], a["is_read"], a.get("mmc_make")) for a in listed[1:-1:2]] == [
            (seen, 90.0, 1, "Volvo"), ("\ufffd", 85.0, 0, None), ("x\ufffd", "abc", 1, None)], params
        assert type(listed[1]["confidence"]) is float and type(listed[1]["is_read"]) is int, params


def test_alert_limit_count_and_mark_read(client, db):
    with sqlite3.connect(db.db_path) as raw:
        raw.executemany("INSERT INTO alerts (timestamp, plate) VALUES (?, 'AB1')",
                        [(f"2024-01-01T00:{i // 60:02d}:{i % 60:02d}",) for i in range(501)])
    assert len(client.get("/api/alerts?limit=0").json()) == 1
    assert len(client.get("/api/alerts?limit=900").json()) == 500
    assert len(client.get("/api/alerts").json()) == 50
    assert client.get("/api/alerts/count").json() == {"count": 501}
    assert client.post("/api/alerts/read").json() == {"marked": 501}
    assert client.get("/api/alerts/count").json() == {"count": 0}
    assert client.post("/api/alerts/read").json() == {"marked": 0}


def test_without_a_history_store(client):
    server.state.db = None
    assert client.get("/api/watchlist").json() == [] and client.get("/api/alerts").json() == []
    assert client.get("/api/alerts/count").json() == {"count": 0}
    assert client.post("/api/alerts/read").json() == {"marked": 0}
    for reply in (client.post("/api/watchlist", json={"plate": "AB1"}), client.delete("/api/watchlist/1")):
        assert (reply.status_code, reply.json()) == (503, {"detail": "Database not initialized"})

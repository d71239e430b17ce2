"""Recognitions that match a watch-list entry whose label an older database stored as bytes that
are not UTF-8: the recognition succeeds and raises its alert with the label as the watch list
shows it."""

import sqlite3

import pytest

import vantrel_anpr.vantrel_anpr_server_app as server
from recognition_helpers import HEIGHT, PLATES, WIDTH, jpeg
from support.realistic_models import build_models
from support.server_app import log_messages

# Stored label bytes and the label as GET /api/watchlist shows them.
LABELS = {
    "lone surrogate": (b"gate \xed\xa0\x80 list", "gate \ud800 list"),
    "low lone surrogate": (b"gate \xed\xb3\xbf list", "gate \udcff list"),
    "byte FF": (b"gate \xff list", "gate \ufffd list"),
}


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    """The generated models with a single plate, read as "AB123": one alert per matching entry."""
    return build_models(tmp_path_factory.mktemp("models"), PLATES[:1], WIDTH, HEIGHT, text="AB123", realistic=False)


def store_label(label):
    """A watch-list entry for AB123 with the label's bytes, written as TEXT by sqlite3 itself."""
    with sqlite3.connect(server.state.db.db_path) as raw:
        raw.execute("INSERT INTO watchlist (plate, label, created_at) VALUES ('AB123', CAST(? AS TEXT), ?)",
                    (label, "2024-05-01T09:00:00"))
    raw.close()


@pytest.mark.parametrize("stored, shown", LABELS.values(), ids=LABELS)
def test_recognition_raises_the_alert_of_an_entry_with_a_stored_label(client, stored, shown):
    store_label(stored)
    (entry,) = client.get("/api/watchlist").json()
    assert entry["label"] == shown

    reply = client.post("/api/anpr/binary", content=jpeg())
    assert reply.status_code == 200, reply.text
    body = reply.json()
    assert (body["success"], body.get("error")) == (True, None)
    assert [p["plate_text"] for p in body["results"]] == ["AB123"]

    (alert,) = client.get("/api/alerts").json()
    assert (alert["plate"], alert["watchlist_label"], alert["detection_id"]) == ("AB123", entry["label"],
                                                                              body["detection_id"])
    (detection,) = client.get("/api/history").json()
    assert detection["watchlist_alerts"] == [{"plate": "AB123", "label": entry["label"]}]
    assert f"WATCHLIST ALERT: 'AB123' matches 'AB123' [{shown}]" in log_messages()

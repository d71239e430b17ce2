import pytest
from history_rows import set_timestamp


@pytest.mark.parametrize("detected, entry, matches", [
    ("ab-123 cd", "AB123CD", True),    # equal once normalised
    ("AB123CD", "AB-123 CD", True),
    ("XAB12Y", "AB-12", True),         # entry inside the detected text
    ("AB1", "AB123", True),            # detected text inside the entry
    ("AB.123", "AB123", False),        # the point stays
    ("AB123\t", "AB123", True),
    ("straße", "STRASSE", True),       # full Unicode upper-casing
    ("서울12가", "서울 12-가", True),
    ("", "AB123", False),              # an empty normal form matches nothing ...
    (" - ", "AB123", False),
    ("AB123", "-", False),             # ... on either side
    ("AB123", " ", False),
])
def test_matching_table(db, detected, entry, matches):
    db.add_watchlist(entry, "label")
    found = db.check_watchlist([detected])
    assert bool(found) is matches
    if matches:
        assert found == [{"detected_plate": detected, "watchlist_plate": db.get_watchlist()[0]["plate"],
                          "label": "label", "watchlist_id": 1}]


def test_every_match_is_reported_in_order(db):
    assert db.add_watchlist("AB123") == 1
    assert db.add_watchlist("B12") == 2
    assert db.check_watchlist(["ab123", "xb12"]) == [
        {"detected_plate": "ab123", "watchlist_plate": "AB123", "label": "", "watchlist_id": 1},
        {"detected_plate": "ab123", "watchlist_plate": "B12", "label": "", "watchlist_id": 2},
        {"detected_plate": "xb12", "watchlist_plate": "B12", "label": "", "watchlist_id": 2},
    ]
    assert len(db.check_watchlist(["ab123", "ab123"])) == 4
    db.add_watchlist("AB123")
    assert [m["watchlist_id"] for m in db.check_watchlist(["AB123"])] == [1, 2, 3]


def test_empty_inputs(db):
    assert db.check_watchlist(["AB123"]) == []
    assert db.check_watchlist([]) == [] and db.check_watchlist(None) == []


def test_a_non_text_plate_fails_the_whole_check(db):
    db.add_watchlist("AB123")
    with pytest.raises(TypeError):
        db.check_watchlist(["AB123", 5])


def test_add_list_and_remove_entries(db, raw):
    assert db.add_watchlist("  ab 12\t", "  VIP  ") == 1
    assert db.add_watchlist("ab-12 cd") == 2
    set_timestamp_created = "UPDATE watchlist SET created_at = ? WHERE id = ?"
    raw.execute(set_timestamp_created, ("2024-01-01T00:00:00", 2))
    raw.execute(set_timestamp_created, ("2024-01-01T00:00:00.5", 1))
    raw.commit()
    entries = db.get_watchlist()
    assert [list(e) for e in entries] == [["id", "plate", "label", "note", "created_at"]] * 2
    assert [(e["id"], e["plate"], e["label"], e["note"]) for e in entries] == [
        (1, "AB 12", "VIP", ""), (2, "AB-12 CD", "", "")]
    assert db.remove_watchlist(2) is True
    assert db.remove_watchlist(2) is False
    assert db.remove_watchlist(77) is False
    assert db.add_watchlist("X") == 3


def test_alerts_are_stored_as_given_and_counted(db):
    first = db.add_alert(plate="ab 123", label="vip ", detection_id=7, confidence=88.5)
    second = db.add_alert("CD1", "", None, None)
    assert (first, second) == (1, 2)
    alert = next(a for a in db.get_alerts() if a["id"] == first)
    assert list(alert.items()) == [("id", 1), ("timestamp", alert["timestamp"]), ("plate", "ab 123"),
                                   ("watchlist_label", "vip "), ("note", ""), ("detection_id", 7),
                                   ("confidence", 88.5), ("is_read", 0)]
    assert db.get_alert_count() == 2 and db.get_alert_count(False) == 2
    assert db.mark_alerts_read() == 2
    assert db.get_alert_count() == 0 and db.get_alert_count(unread_only=False) == 2
    assert db.mark_alerts_read() == 0
    db.add_alert("EF2", "x", 1, 50)
    assert db.get_alert_count() == 1


def test_alert_ordering_and_limits(db, raw):
    stamps = ["2024-01-01T10:00:00.999999", "2024-01-01T10:00:01", "2024-01-01T10:00:00",
              "2024-01-01T10:00:01.000001"]
    for i, stamp in enumerate(stamps, start=1):
        db.add_alert(f"P{i}", "", i, 50.0)
        set_timestamp(raw, "alerts", i, stamp)
    assert [a["id"] for a in db.get_alerts()] == [4, 2, 1, 3]  # time order, fraction or not
    assert [a["id"] for a in db.get_alerts(limit=2)] == [4, 2]
    assert db.get_alerts(0) == []
    assert len(db.get_alerts(-1)) == 4


def test_get_alerts_default_limit_is_50(db, raw):
    raw.executemany("INSERT INTO alerts (timestamp, plate) VALUES (?, 'P')",
                    [(f"2024-01-01T00:00:{i:02d}",) for i in range(55)])
    raw.commit()
    assert len(db.get_alerts()) == 50


def test_alerts_grouped_by_detection(db):
    db.add_alert("A", "", 5, 1.0)
    db.add_alert("B", "", 9, 1.0)
    db.add_alert("C", "", 5, 1.0)
    grouped = db.get_alerts_for_detections([5, 5, 11])
    assert list(grouped) == [5]
    assert [a["id"] for a in grouped[5]] == [1, 3]
    assert list(db.get_alerts_for_detections([9, 5])) == [5, 9]  # keys in order of the rows

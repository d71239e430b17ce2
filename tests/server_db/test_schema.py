import sqlite3

import pytest

from support.history_shapes import EARLIER_HISTORY
from vantrel_anpr.vantrel_anpr_server_db import ANPRDatabase

DETECTION_COLUMNS = ["id", "timestamp", "num_plates", "plates", "confidences", "bboxes", "processing_time",
                     "detector_time", "ocr_time", "image_path", "thumbnail_path", "success", "mmc_data",
                     "detection_confidences"]


def columns(conn, table):
    return [row[1] for row in conn.execute(f"PRAGMA table_info({table})")]


def test_new_file_gets_three_tables_and_two_indexes(db, db_path, raw):
    assert db_path.is_file()
    assert str(db.db_path) == str(db_path)
    assert columns(raw, "detections") == DETECTION_COLUMNS
    assert columns(raw, "watchlist") == ["id", "plate", "label", "note", "created_at"]
    assert columns(raw, "alerts") == ["id", "timestamp", "plate", "watchlist_label", "note", "detection_id",
                                      "confidence", "is_read"]
    indexes = {row[0] for row in raw.execute("SELECT name FROM sqlite_master WHERE type = 'index'")}
    assert {"idx_timestamp", "idx_alerts_ts"} <= indexes


def test_constructing_again_changes_nothing(db, db_path, raw):
    row_id = db.add_detection(["A1"], [50], [[0, 0, 1, 1]], 1.0, 0.5, 0.5)
    schema = raw.execute("SELECT sql FROM sqlite_master ORDER BY name").fetchall()
    second = ANPRDatabase(db_path)
    assert raw.execute("SELECT sql FROM sqlite_master ORDER BY name").fetchall() == schema
    assert second.get_detection(row_id) == db.get_detection(row_id)


def test_legacy_file_is_upgraded_in_place(tmp_path):
    path = tmp_path / "old.db"
    conn = sqlite3.connect(path)
    conn.executescript(EARLIER_HISTORY)
    conn.commit()
    db = ANPRDatabase(str(path))
    assert columns(conn, "detections") == DETECTION_COLUMNS
    assert columns(conn, "watchlist") == ["id", "plate", "label", "created_at", "note"]
    assert columns(conn, "alerts") == ["id", "timestamp", "plate", "watchlist_label", "detection_id",
                                       "confidence", "note", "is_read"]
    conn.close()
    row = db.get_detection(1)
    assert row["plates"] == ["OLD1"] and row["mmc_data"] is None and row["detection_confidences"] is None
    assert db.get_watchlist()[0]["note"] == ""
    assert list(db.get_alerts()[0].items())[-2:] == [("note", ""), ("is_read", 0)]
    assert db.get_alert_count() == 1


def test_a_file_in_place_of_the_folder_fails_construction(tmp_path):
    blocker = tmp_path / "blocker"
    blocker.write_text("")
    with pytest.raises(OSError):
        ANPRDatabase(str(blocker / "h.db"))


def test_a_file_that_is_no_database_fails_with_sqlites_error(tmp_path):
    path = tmp_path / "junk.db"
    path.write_bytes(b"this is not an sqlite file" * 100)
    with pytest.raises(sqlite3.DatabaseError, match="not a database") as caught:
        ANPRDatabase(str(path))
    assert caught.value.sqlite_errorname == "SQLITE_NOTADB"


def test_sqlite_errors_match_the_sqlite3_module(db, raw):
    raw.execute("CREATE TRIGGER refuse BEFORE INSERT ON watchlist BEGIN SELECT RAISE(ABORT, 'refused'); END")
    raw.commit()
    with pytest.raises(sqlite3.IntegrityError) as ours:
        db.add_watchlist("AB1")
    with pytest.raises(sqlite3.IntegrityError) as theirs:
        raw.execute("INSERT INTO watchlist (plate, created_at) VALUES ('AB1', 'now')")
    assert str(ours.value) == str(theirs.value) == "refused"
    assert ours.value.sqlite_errorcode == theirs.value.sqlite_errorcode
    assert ours.value.sqlite_errorname == theirs.value.sqlite_errorname == "SQLITE_CONSTRAINT_TRIGGER"


def test_get_conn_gives_rows_by_column_name(db):
    db.add_detection(["X1"], [70], [[0, 0, 1, 1]], 0.1, 0.1, 0.1)
    conn = db._get_conn()
    try:
        row = conn.execute("SELECT * FROM detections").fetchone()
        assert row["plates"] == '["X1"]'
        assert ANPRDatabase._row_to_dict(row)["plates"] == ["X1"]
    finally:
        conn.close()


def test_a_path_with_a_nul_character_is_refused(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for path in ("x.db\0.evil", tmp_path / "x.db\0.evil", b"x.db\0.evil"):
        with pytest.raises(ValueError, match="^embedded null byte$"):
            ANPRDatabase(path)
    assert list(tmp_path.iterdir()) == []


def test_an_upgrade_that_fails_for_another_reason_than_an_existing_column_fails_construction(tmp_path):
    path = tmp_path / "odd.db"
    conn = sqlite3.connect(path)
    conn.executescript("CREATE TABLE plates_seen (plate TEXT); "
                       "CREATE VIEW watchlist AS SELECT plate FROM plates_seen;")
    conn.close()
    with pytest.raises(sqlite3.OperationalError, match="^Cannot add a column to a view$"):
        ANPRDatabase(str(path))

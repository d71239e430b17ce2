import sqlite3
import threading
import time

import pytest
from history_rows import add
from support.threads import failures_in_threads


def test_a_write_waits_for_a_lock_that_is_released(db, db_path):
    holder = sqlite3.connect(db_path, isolation_level=None, check_same_thread=False)
    holder.execute("BEGIN EXCLUSIVE")
    release = threading.Timer(0.5, holder.execute, args=("COMMIT",))
    release.start()
    try:
        # The lock is released by a Python thread: the wait must not hold the interpreter.
        row_id = add(db)
    finally:
        release.join()
        holder.close()
    assert db.get_detection(row_id)["plates"] == ["AB123"]


def test_a_lock_held_past_the_busy_timeout_fails_cleanly(db, db_path):
    holder = sqlite3.connect(db_path, isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
    started = time.monotonic()
    try:
        with pytest.raises(sqlite3.OperationalError, match="database is locked") as caught:
            db.add_watchlist("AB123")
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    assert time.monotonic() - started >= 4.0
    assert caught.value.sqlite_errorname == "SQLITE_BUSY"
    assert db.get_watchlist() == []  # nothing half-written
    assert db.add_watchlist("AB123") == 1


def test_calls_from_many_threads(db):

    def work():
        for _ in range(20):
            row_id = add(db)
            db.update_mmc_data(row_id, {"meta": {}, "per_plate": []})
            db.get_history(limit=5)

    assert failures_in_threads(work, 4) == []
    assert db.get_statistics()["total_detections"] == 80

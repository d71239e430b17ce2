import sqlite3

import pytest

from vantrel_anpr.vantrel_anpr_server_db import ANPRDatabase


@pytest.fixture
def db_path(tmp_path):
    return tmp_path / "data" / "server_history.db"


@pytest.fixture
def db(db_path):
    return ANPRDatabase(str(db_path))


@pytest.fixture
def raw(db_path, db):
    """A plain sqlite3 connection on the same file, for arranging and inspecting rows."""
    conn = sqlite3.connect(db_path)
    yield conn
    conn.close()


def add(db, plates=("AB123",), confidences=None, **kwargs):
    plates = list(plates)
    if confidences is None:
        confidences = [90] * len(plates)
    values = dict(processing_time=0.5, detector_time=0.1, ocr_time=0.2)
    values.update(kwargs)
    return db.add_detection(plates=plates, confidences=list(confidences),
                            bboxes=[[1, 2, 3, 4]] * len(plates), **values)


def set_timestamp(raw, table, row_id, timestamp):
    raw.execute(f"UPDATE {table} SET timestamp = ? WHERE id = ?", (timestamp, row_id))
    raw.commit()

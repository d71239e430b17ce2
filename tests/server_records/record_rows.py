"""Arranging history rows for the record route tests."""

import sqlite3

import vantrel_anpr.vantrel_anpr_server_app as server


def add(db, plates=("AB123",), confidences=None, mmc=None, **kwargs):
    """Adds a detection with one box per plate; `mmc` is stored as its vehicle data."""
    plates = list(plates)
    values = dict(processing_time=0.5, detector_time=0.1, ocr_time=0.2)
    values.update(kwargs)
    detection_id = db.add_detection(plates=plates, confidences=list(confidences or [90] * len(plates)),
                                    bboxes=[[1, 2, 3, 4]] * len(plates), **values)
    if mmc is not None:
        db.update_mmc_data(detection_id, mmc)
    return detection_id


def set_timestamps(table, stamps):
    """Gives rows of `table` their timestamp ({id: text})."""
    with sqlite3.connect(server.state.db.db_path) as raw:
        column = "created_at" if table == "watchlist" else "timestamp"
        raw.executemany(f"UPDATE {table} SET {column} = ? WHERE id = ?", [(t, i) for i, t in stamps.items()])

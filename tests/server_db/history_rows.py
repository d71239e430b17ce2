"""Helpers for arranging history rows in tests."""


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

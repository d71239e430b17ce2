import json
import math
import sqlite3

import pytest
from history_rows import add, set_timestamp

from support import hostile_values


def test_ids_increase_and_are_never_reused(db):
    assert add(db) == 1
    assert add(db) == 2
    assert db.delete_detection(2) is True
    assert add(db) == 3


def test_row_shape_and_stored_forms(db, raw):
    row_id = db.add_detection(plates=["서울12가", "AB1"], confidences=[91, 45.5], bboxes=[[1, 2, 3, 4], [5, 6, 7, 8]],
                              processing_time=0.25, detector_time=0.1, ocr_time=0.15,
                              detection_confidences=[88, 77])
    stored = raw.execute("SELECT plates, confidences, detection_confidences FROM detections").fetchone()
    assert stored == (json.dumps(["서울12가", "AB1"]), json.dumps([91, 45.5]), json.dumps([88, 77]))
    assert "\\uc11c" in stored[0]
    row = db.get_detection(row_id)
    assert list(row) == ["id", "timestamp", "num_plates", "plates", "confidences", "bboxes", "processing_time",
                         "detector_time", "ocr_time", "image_path", "thumbnail_path", "success", "mmc_data",
                         "detection_confidences"]
    assert row["plates"] == ["서울12가", "AB1"] and row["num_plates"] == 2
    assert row["success"] == 1 and row["image_path"] is None and row["mmc_data"] is None
    assert row["timestamp"][10] == "T" and len(row["timestamp"]) in (19, 26)


def test_empty_lists(db, raw):
    row_id = db.add_detection([], [], [], 0.1, 0.05, 0.0, success=False, detection_confidences=[])
    assert raw.execute("SELECT num_plates, plates, confidences, bboxes, success, detection_confidences "
                       "FROM detections").fetchone() == (0, "[]", "[]", "[]", 0, None)
    row = db.get_detection(row_id)
    assert row["plates"] == [] and row["detection_confidences"] is None and row["success"] == 0


def test_a_value_without_json_form_fails_before_writing(db, raw):
    with pytest.raises(TypeError, match="object"):
        db.add_detection([object()], [1], [[0, 0, 1, 1]], 0.1, 0.1, 0.1)
    with pytest.raises(sqlite3.ProgrammingError):
        db.add_detection(["A"], [1], [[0, 0, 1, 1]], [0.1], 0.1, 0.1)
    assert raw.execute("SELECT COUNT(*) FROM detections").fetchone()[0] == 0


def test_non_finite_confidences_read_back(db):
    row_id = db.add_detection(["A", "B"], [math.nan, math.inf], [[0, 0, 1, 1]] * 2, 0.1, 0.1, 0.1)
    confidences = db.get_detection(row_id)["confidences"]
    assert math.isnan(confidences[0]) and confidences[1] == math.inf


class Undecided:
    def __bool__(self):
        raise RuntimeError("no truth value")


def test_a_flag_whose_truth_test_fails_raises_that_error(db, raw):
    with pytest.raises(RuntimeError, match="no truth value"):
        db.add_detection([], [], [], 0.1, 0.1, 0.1, success=Undecided())
    with pytest.raises(RuntimeError, match="no truth value"):
        db.get_alert_count(Undecided())
    assert raw.execute("SELECT COUNT(*) FROM detections").fetchone()[0] == 0


def test_history_is_newest_first_with_paging_and_date_bounds(db, raw):
    ids = [add(db, [f"P{i}"]) for i in range(4)]
    for row_id, stamp in zip(ids, ["2024-03-01T08:00:00", "2024-03-01T23:59:59.999000",
                                   "2024-03-02T00:00:00", "2024-03-03T12:00:00.5"]):
        set_timestamp(raw, "detections", row_id, stamp)
    assert [r["id"] for r in db.get_history()] == [4, 3, 2, 1]
    assert [r["id"] for r in db.get_history(limit=2, offset=1)] == [3, 2]
    assert db.get_history(offset=10) == []
    # A bare date as upper bound takes in that whole day; as lower bound the whole day onwards.
    assert [r["id"] for r in db.get_history(date_to="2024-03-01")] == [2, 1]
    assert [r["id"] for r in db.get_history(date_from="2024-03-02")] == [4, 3]
    assert [r["id"] for r in db.get_history(date_from="2024-03-01T12:00:00", date_to="2024-03-02T00:00:00")] == [3, 2]
    assert [r["id"] for r in db.get_history(date_from="", date_to="")] == [4, 3, 2, 1]


def test_history_of_an_empty_table(db):
    assert db.get_history() == []


def test_get_and_delete_of_missing_ids(db):
    assert db.get_detection(42) is None
    assert db.delete_detection(42) is False


def test_deleting_a_detection_keeps_its_alerts(db):
    row_id = add(db)
    db.add_alert("AB123", "VIP", row_id, 90.0)
    assert db.delete_detection(row_id) is True
    assert db.get_detection(row_id) is None
    assert [a["detection_id"] for a in db.get_alerts()] == [row_id]
    assert list(db.get_alerts_for_detections([row_id])) == [row_id]


def test_delete_detections_counts_rows_actually_deleted(db, monkeypatch):
    first, second, third = add(db), add(db), add(db)
    assert db.delete_detections([first, second, 999, first]) == 2
    assert [r["id"] for r in db.get_history()] == [third]
    assert db.delete_detections([]) == 0


def test_delete_detections_with_empty_list_does_not_open_the_file(db, db_path):
    db_path.unlink()
    assert db.delete_detections([]) == 0
    assert db.check_watchlist([]) == [] and db.check_watchlist(None) == []
    assert db.get_alerts_for_detections([]) == {}
    assert not db_path.exists()


def test_updates(db):
    row_id = add(db)
    db.update_image_paths(row_id, "1.jpg", "1_thumb.jpg")
    db.update_mmc_data(row_id, {})
    row = db.get_detection(row_id)
    assert (row["image_path"], row["thumbnail_path"], row["mmc_data"]) == ("1.jpg", "1_thumb.jpg", {})
    db.update_image_paths(detection_id=row_id, image_path=None, thumbnail_path=None)
    mmc = {"meta": {"mmc_request_id": "r1"}, "per_plate": [{"mmc_make": "Škoda", "mmc_make_conf": 0.9}]}
    db.update_mmc_data(row_id, mmc)
    row = db.get_detection(row_id)
    assert (row["image_path"], row["thumbnail_path"]) == (None, None)
    assert json.dumps(row["mmc_data"]) == json.dumps(mmc)
    db.update_mmc_data(999, {"x": 1})  # no such row: nothing happens


@pytest.mark.parametrize("stored, decoded", [
    ("not json", "not json"), ("", ""), (None, None), ('["A", "B"]', ["A", "B"]), ("[1, 2", "[1, 2"),
    ("[Infinity, -Infinity, 1.5]", [math.inf, -math.inf, 1.5]),  # json.dumps writes these for such floats
])
def test_stored_json_columns_decode_when_they_can(db, raw, stored, decoded):
    row_id = add(db)
    raw.execute("UPDATE detections SET plates = ? WHERE id = ?", (stored, row_id))
    raw.commit()
    assert db.get_detection(row_id)["plates"] == decoded


@pytest.mark.parametrize("keep, remaining", [(0, []), (2, [4, 3]), (10, [4, 3, 2, 1]), (-1, [4, 3, 2, 1])])
def test_cleanup_old_keeps_the_newest(db, keep, remaining):
    for _ in range(4):
        add(db)
    db.cleanup_old(keep)
    assert [r["id"] for r in db.get_history()] == remaining


def test_cleanup_old_default_keeps_1000(db, raw):
    raw.executemany("INSERT INTO detections (timestamp, num_plates) VALUES (?, 0)",
                    [(f"2024-01-01T00:00:{i // 100:02d}.{i % 100:06d}",) for i in range(1003)])
    raw.commit()
    db.cleanup_old()
    assert raw.execute("SELECT MIN(id), COUNT(*) FROM detections").fetchone() == (4, 1000)


# --- values that json.dumps refuses, and stored text that json.loads cannot read -------------

HOSTILE = {
    "circular list": hostile_values.circular_list,
    "circular dict": hostile_values.circular_dict,
    "nested 1,000,000 deep": lambda: hostile_values.nested_lists(1_000_000),
}


@pytest.mark.parametrize("make", HOSTILE.values(), ids=HOSTILE.keys())
@pytest.mark.parametrize("field", ["confidences", "bboxes", "detection_confidences"])
def test_add_detection_refuses_what_json_dumps_refuses(db, raw, make, field):
    value = make()
    error, message = hostile_values.json_dumps_error(value)
    arguments = dict(plates=["A"], confidences=[1], bboxes=[[0, 0, 1, 1]], processing_time=0.1,
                     detector_time=0.1, ocr_time=0.1)
    arguments[field] = value
    with pytest.raises(error, match=f"^{message}$"):
        db.add_detection(**arguments)
    assert raw.execute("SELECT COUNT(*) FROM detections").fetchone()[0] == 0


@pytest.mark.parametrize("make", HOSTILE.values(), ids=HOSTILE.keys())
def test_update_mmc_data_refuses_what_json_dumps_refuses(db, make):
    row_id = add(db)
    value = {"per_plate": make()}
    error, message = hostile_values.json_dumps_error(value)
    with pytest.raises(error, match=f"^{message}$"):
        db.update_mmc_data(row_id, value)
    assert db.get_detection(row_id)["mmc_data"] is None


def test_a_value_shared_but_not_circular_is_written_twice(db):
    shared = [1, 2]
    row_id = db.add_detection(["A", "B"], [1, 2], [shared, shared], 0.1, 0.1, 0.1)
    assert db.get_detection(row_id)["bboxes"] == [[1, 2], [1, 2]]


@pytest.mark.parametrize("column", ["plates", "bboxes"])
def test_deeply_nested_stored_json_comes_back_as_stored(db, raw, column):
    text = "[" * 50_000 + "]" * 50_000
    row_id = add(db)
    raw.execute(f"UPDATE detections SET {column} = ? WHERE id = ?", (text, row_id))
    raw.commit()
    assert db.get_detection(row_id)[column] == text
    assert db.get_history()[0][column] == text


def test_integers_of_any_size_and_undecodable_names_are_stored_as_json_dumps_writes_them(db, raw):
    confidences = [-2**63, 2**63, 2**64, 2**70, -2**70]
    plates = ["A", "\udcff.jpg", "B", "C", "D"]
    row_id = db.add_detection(plates, confidences, [[0, 0, 1, 1]] * 5, 0.1, 0.1, 0.1)
    stored = raw.execute("SELECT plates, confidences FROM detections").fetchone()
    assert stored == (json.dumps(plates), json.dumps(confidences))
    row = db.get_detection(row_id)
    assert row["confidences"] == confidences and all(type(c) is int for c in row["confidences"])
    assert row["plates"] == plates

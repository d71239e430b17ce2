"""The history export as CSV bytes and as a JSON list."""

import pytest

from record_rows import add, set_timestamps

HEADER = (b"detection_id,timestamp,plate,confidence,bbox,processing_sec,detector_sec,ocr_sec,mmc_make,mmc_model,"
          b"mmc_color,mmc_type,mmc_plate_nation,mmc_vehicle_side,watchlist_label\r\n")


@pytest.fixture
def fixture_rows(client, db):
    """Two detections: one with two plates (vehicle data for the first only), one with none."""
    car = {"meta": {"mmc_request_id": "r1"}, "per_plate": [{"mmc_make": "Volvo", "mmc_color": "blue, dark"}]}
    both = db.add_detection(plates=["AB123", 'X"Y9'], confidences=[91.5, 80], bboxes=[[12, 40, 212, 96]],
                            processing_time=2.0, detector_time=0.0004, ocr_time=0.1235)
    db.update_mmc_data(both, car)
    empty = add(db, [])
    set_timestamps("detections", {both: "2024-05-01T10:00:00.250000", empty: "2024-05-01T09:00:00"})
    client.post("/api/watchlist", json={"plate": 'x"y9', "label": "VIP"})
    return both


def test_csv_bytes(client, fixture_rows):
    reply = client.get("/api/history/export/csv")
    assert reply.status_code == 200
    assert reply.headers["content-type"] == "text/csv"
    assert reply.headers["content-disposition"] == "attachment; filename=anpr_history.csv"
    assert reply.content == HEADER + (
        f'{fixture_rows},2024-05-01T10:00:00.250000,AB123,91.5,12|40|212|96,2.0,0.0,0.123,Volvo,,"blue, dark",,,,\r\n'
        f'{fixture_rows},2024-05-01T10:00:00.250000,"X""Y9",80,,2.0,0.0,0.123,,,,,,,VIP\r\n').encode()


def test_json_export_keeps_boxes_as_lists(client, fixture_rows):
    for fmt in ("json", "CSV", "anything"):
        rows = client.get(f"/api/history/export/{fmt}").json()
        assert [row["plate"] for row in rows] == ["AB123", 'X"Y9']
        assert rows[0]["bbox"] == [12, 40, 212, 96] and rows[1]["bbox"] == []
        assert (rows[0]["watchlist_label"], rows[1]["watchlist_label"]) == ("", "VIP")
        assert (rows[0]["processing_sec"], rows[0]["ocr_sec"]) == (2.0, 0.123)


def test_limit_counts_detections(client, db):
    for plates in (["A1"], ["B1", "B2"], ["C1"]):
        add(db, plates)
    for limit, plates in ((2, ["C1", "B1", "B2"]), (0, ["C1", "B1", "B2", "A1"]), (-1, ["C1", "B1", "B2", "A1"])):
        assert [r["plate"] for r in client.get(f"/api/history/export/json?limit={limit}").json()] == plates


def test_empty_export(client, db):
    assert client.get("/api/history/export/csv").content == b"detection_id,timestamp,plate,confidence\n"
    add(db, [])
    assert client.get("/api/history/export/csv").content == b"detection_id,timestamp,plate,confidence\n"
    assert client.get("/api/history/export/json").json() == []

"""Statistics, history pages, search, detail and deletion over HTTP."""

import sqlite3

import pytest

import vantrel_anpr.vantrel_anpr_server_app as server
from record_rows import add, set_timestamps

SERVED_KEYS = ["id", "timestamp", "num_plates", "plates", "confidences", "bboxes", "processing_time",
               "detector_time", "ocr_time", "image_path", "thumbnail_path", "success", "mmc_data",
               "detection_confidences", "thumbnail_url", "full_image_url", "crop_urls", "processing_sec",
               "detector_sec", "ocr_sec", "watchlist_alerts"]


def ids(reply):
    assert reply.status_code == 200, reply.text
    return [row["id"] for row in reply.json()]


def add_many(db, count):
    """`count` one-plate detections in one transaction."""
    with sqlite3.connect(db.db_path) as raw:
        raw.executemany("INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes) "
                        "VALUES (?, 1, '[\"AB1\"]', '[90]', '[[1, 2, 3, 4]]')",
                        [(f"2024-01-01T00:{i // 60:02d}:{i % 60:02d}",) for i in range(count)])


@pytest.mark.parametrize("query, expected", [
    ("limit=0", 1), ("limit=-5", 1), ("limit=5000", 1000), ("limit=1000&offset=-3", 1000),
    ("", 100), ("offset=1000", 2),
])
@pytest.mark.parametrize("route", ["/api/history", "/api/history/search"])
def test_paging_is_clamped(client, db, route, query, expected):
    add_many(db, 1002)
    assert len(ids(client.get(f"{route}?{query}"))) == expected


def test_history_rows_are_served_newest_first_with_urls_and_watchlist(client, db, tmp_path):
    first, second = add(db, ["AB123", "XY9"], processing_time=0.12345), add(db, ["QQ1"], detector_time=None)
    set_timestamps("detections", {first: "2024-05-01T10:00:00", second: "2024-05-02T10:00:00"})
    images = server.state.results_dir / "images"
    images.mkdir(parents=True, exist_ok=True)
    for name in (f"{first}_full.jpg", f"{first}_crop_0.jpg", f"{first}_crop_1.jpg", f"{first}_crop_3.jpg"):
        (images / name).write_bytes(b"jpg")
    db.update_image_paths(first, f"{first}_full.jpg", f"{first}_thumb.jpg")
    entry = client.post("/api/watchlist", json={"plate": "xy-9", "label": "VIP"}).json()["id"]
    client.post("/api/watchlist", json={"plate": "XY9", "label": "Stolen"})

    rows = client.get("/api/history").json()
    assert [row["id"] for row in rows] == [second, first]
    newest, oldest = rows
    assert list(oldest) == SERVED_KEYS
    assert oldest["thumbnail_url"] == f"/api/images/{first}_thumb.jpg"
    assert oldest["full_image_url"] == f"/api/images/{first}_full.jpg"
    assert oldest["crop_urls"] == [f"/api/images/{first}_crop_0.jpg", f"/api/images/{first}_crop_1.jpg"]
    assert (oldest["processing_sec"], oldest["detector_sec"], oldest["ocr_sec"]) == (0.123, 0.1, 0.2)
    assert oldest["watchlist_alerts"] == [{"plate": "XY9", "label": "VIP"}, {"plate": "XY9", "label": "Stolen"}]
    assert (newest["thumbnail_url"], newest["full_image_url"], newest["crop_urls"]) == (None, None, [])
    assert (newest["detector_sec"], newest["watchlist_alerts"]) == (0, [])

    # The watch list is compared when the history is read, not when the plate was seen.
    client.delete(f"/api/watchlist/{entry}")
    assert client.get(f"/api/history/{first}").json()["watchlist_alerts"] == [{"plate": "XY9", "label": "Stolen"}]


def test_search_filters(client, db):
    car = {"meta": {}, "per_plate": [{"mmc_make": "Volvo", "mmc_model": "XC60", "mmc_color": "blue",
                                      "mmc_type": "SUV", "mmc_plate_nation": "SE", "mmc_vehicle_side": "rear"}]}
    volvo = add(db, ["AB123"], mmc=car)
    korean = add(db, ["서울12가3456"], confidences=[60])
    dated = add(db, ["ZZ999"], confidences=[95])
    set_timestamps("detections", {volvo: "2024-04-30T23:59:59", korean: "2024-05-01T08:00:00",
                                  dated: "2024-05-02T00:00:00"})
    cases = {
        "q=ab": [volvo],
        "q=12가": [korean],
        "q=": [dated, korean, volvo],
        "date_from=2024-05-01&date_to=2024-05-01": [korean],
        "date_to=2024-05-01T12:00:00": [korean, volvo],
        "min_confidence=90": [dated, volvo],
        "min_confidence=90&limit=1": [dated],
        "min_confidence=90&limit=1&offset=1": [volvo],
        "mmc_make=Volvo": [volvo], "mmc_model=XC6": [volvo], "mmc_color=blue": [volvo], "mmc_type=SUV": [volvo],
        "mmc_nation=SE": [volvo], "mmc_side=rear": [volvo], "mmc_side=front": [], "mmc_make=Volvo&q=ZZ": [],
    }
    for query, expected in cases.items():
        assert ids(client.get(f"/api/history/search?{query}")) == expected, query


def test_detail_delete_and_the_search_route(client, db):
    row = add(db, ["AB123"])
    detail = client.get(f"/api/history/{row}")
    assert detail.status_code == 200 and list(detail.json()) == SERVED_KEYS
    assert client.get("/api/history/search").status_code == 200  # never taken for an id
    assert client.get("/api/history/999").json() == {"detail": "Detection not found"}
    assert client.delete(f"/api/history/{row}").json() == {"deleted": True}
    second = client.delete(f"/api/history/{row}")
    assert (second.status_code, second.json()) == (404, {"detail": "Detection not found"})
    assert client.get("/api/history/abc").status_code == 422


@pytest.mark.parametrize("body, detail", [
    ({"ids": []}, "ids must be a non-empty list"),
    ({"ids": "1,2"}, "ids must be a non-empty list"),
    ({}, "ids must be a non-empty list"),
    ({"ids": None}, "ids must be a non-empty list"),
    ({"ids": False}, "ids must be a non-empty list"),
    ({"ids": {"1": 1}}, "ids must be a non-empty list"),
    ({"ids": [True]}, "ids must be whole numbers"),
    ({"ids": [4.9]}, "ids must be whole numbers"),
    ({"ids": [1, "x"]}, "ids must be whole numbers"),
    ({"ids": [None]}, "ids must be whole numbers"),
    ({"ids": [2 ** 63]}, "ids must be whole numbers"),
])
def test_batch_delete_refuses_what_is_no_list_of_ids(client, db, body, detail):
    rows = [add(db) for _ in range(5)]
    reply = client.post("/api/history/batch-delete", json=body)
    assert (reply.status_code, reply.json()) == (400, {"detail": detail})
    assert len(ids(client.get("/api/history"))) == len(rows)  # nothing deleted


def test_batch_delete_counts_rows_deleted(client, db):
    rows = [add(db) for _ in range(5)]
    reply = client.post("/api/history/batch-delete", json={"ids": [str(rows[2]), float(rows[3]), 999999, rows[2]]})
    assert reply.json() == {"deleted": 2}
    assert ids(client.get("/api/history")) == [rows[4], rows[1], rows[0]]
    # A list longer than one statement may take is deleted whole.
    many = list(range(10_000, 50_000)) + [rows[0], f" +{rows[1]} "]
    assert client.post("/api/history/batch-delete", json={"ids": many}).json() == {"deleted": 2}
    assert ids(client.get("/api/history")) == [rows[4]]


def test_batch_delete_body_that_is_no_object_is_a_server_error(client, db):
    add(db)
    assert client.post("/api/history/batch-delete", content=b"[1, 2]").status_code == 500
    assert client.post("/api/history/batch-delete", content=b"not json").status_code == 500
    assert len(ids(client.get("/api/history"))) == 1


def test_statistics_and_chart(client, db):
    assert client.get("/api/stats/chart").json() == {"hourly": [], "top_plates": [], "success_rate": 0}
    for plates in (["AB1"], ["AB1", "CD2"], ["CD2"]):
        add(db, plates)
    for _ in range(5):
        add(db, [])
    stats = client.get("/api/stats").json()
    assert list(stats) == ["total_detections", "successful_detections", "failed_detections", "total_plates_found",
                           "avg_processing_sec", "uptime", "requests_served"]
    assert (stats["total_detections"], stats["successful_detections"], stats["requests_served"]) == (8, 3, 0)
    chart = client.get("/api/stats/chart").json()
    assert chart["success_rate"] == 37.5
    assert chart["top_plates"] == [{"plate": "CD2", "count": 2}, {"plate": "AB1", "count": 2}]
    assert [bucket["count"] for bucket in chart["hourly"]] == [8]
    assert client.get("/api/stats/chart?period=0").json()["hourly"] == []


CONTROL_TEXT = "\x01" * 9000  # 27,000 bytes of query string, 54,000 once escaped as in the stored JSON


def refused(name, text, msg):
    return {"type": "value_error", "loc": ["query", name], "msg": f"Value error, {msg}", "input": text,
            "ctx": {"error": {}}}


CALENDAR = "the chart would start outside the years 1 to 9999"
TOO_LONG = "text too long to search for"


def short_id(value):
    """Test ids that show a long text by its first character and length."""
    return f"{value[:1]!r}*{len(value)}" if isinstance(value, str) and len(value) > 40 else None


@pytest.mark.parametrize("route, name, value, expected", [
    ("/api/stats/chart", "period", "18000000", refused("period", "18000000", CALENDAR)),
    ("/api/stats/chart", "period", "-1000000000000", refused("period", "-1000000000000", CALENDAR)),
    ("/api/stats/chart", "period", str(2**63 - 1), refused("period", str(2**63 - 1), CALENDAR)),
    ("/api/stats/chart", "period", str(-2**63), refused("period", str(-2**63), CALENDAR)),
    ("/api/stats/chart", "period", str(2**63), {
        "type": "int_parsing", "loc": ["query", "period"], "input": str(2**63),
        "msg": "Input should be a valid integer, unable to parse string as an integer"}),
    ("/api/history/search", "q", CONTROL_TEXT, refused("q", CONTROL_TEXT, TOO_LONG)),
    ("/api/history/search", "mmc_side", CONTROL_TEXT, refused("mmc_side", CONTROL_TEXT, TOO_LONG)),
    ("/api/history/search", "limit", str(2**63), {
        "type": "int_parsing", "loc": ["query", "limit"], "input": str(2**63),
        "msg": "Input should be a valid integer, unable to parse string as an integer"}),
    # Their neighbours within range are answered.
    ("/api/stats/chart", "period", "17000000", None),
    ("/api/stats/chart", "period", "-24", None),
    ("/api/history/search", "q", "\x01" * 8000, None),
    ("/api/history/search", "mmc_make", "\x01" * 8000, None),
    ("/api/history/search", "limit", str(2**63 - 1), None),
], ids=short_id)
def test_out_of_range_inputs_are_refused_as_invalid(client, db, route, name, value, expected):
    add(db, ["AB1"], mmc={"meta": {}, "per_plate": [{"mmc_make": "Volvo", "mmc_vehicle_side": "rear"}]})
    reply = client.get(route, params={name: value})
    if expected is None:
        assert reply.status_code == 200, reply.text
    else:
        assert (reply.status_code, reply.json()) == (422, {"detail": [expected]})


def test_without_a_history_store(client):
    server.state.db = None
    assert client.get("/api/stats").json() == {"error": "Database not initialized"}
    assert client.get("/api/stats/chart").json() == {"hourly": [], "top_plates": [], "success_rate": 0}
    assert client.get("/api/history").json() == [] and client.get("/api/history/search?q=A").json() == []
    for reply in (client.get("/api/history/1"), client.delete("/api/history/1"),
                  client.post("/api/history/batch-delete", content=b"not even json"),
                  client.get("/api/history/export/csv")):
        assert (reply.status_code, reply.json()) == (404, {"detail": "Database not initialized"})


def test_a_store_of_another_class_is_used_through_its_methods(client, db):
    from vantrel_anpr.vantrel_anpr_server_db import ANPRDatabase

    class Counting(ANPRDatabase):
        checks = []

        def check_watchlist(self, plates):
            self.checks.append(list(plates))
            return super().check_watchlist(plates)

    for plates in (["AB1", "CD2"], ["AB1"], []):
        add(db, plates)
    db.add_watchlist("AB1", "VIP")
    server.state.db = Counting(str(db.db_path))
    rows = client.get("/api/history").json()
    assert Counting.checks == [["AB1", "CD2"]]  # one look at the watch list for the whole page
    assert [row["watchlist_alerts"] for row in rows] == [[], [{"plate": "AB1", "label": "VIP"}],
                                                        [{"plate": "AB1", "label": "VIP"}]]
    assert client.get("/api/history/export/json").json()[1]["watchlist_label"] == "VIP"

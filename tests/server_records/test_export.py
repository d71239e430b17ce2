"""The history export as CSV bytes and as a JSON list; what the record routes send is UTF-8
whatever the database holds."""

import asyncio
import csv
import io
import json
import math
import sqlite3

import pytest

import vantrel_anpr.vantrel_anpr_server_app as server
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


@pytest.fixture
def lone_surrogates(client, db):
    """Rows of an older database whose texts hold lone surrogates, as JSON escapes (as Python's
    json.dumps wrote them) and as the bytes ED A0 80, which are not UTF-8. Returns the ids of the
    two detections."""
    escaped = add(db, ["XY9", "\ud800Z9"], confidences=[90, 80])
    raw_bytes = add(db, ["AB1"])
    set_timestamps("detections", {escaped: "2024-05-01T10:00:00", raw_bytes: "2024-05-01T11:00:00"})
    with sqlite3.connect(server.state.db.db_path) as raw:
        raw.execute("UPDATE detections SET mmc_data = ? WHERE id = ?",
                    ('{"per_plate": [{"mmc_make": "V\\udc00\\ud800"}]}', escaped))
        raw.execute("UPDATE detections SET plates = CAST(? AS TEXT) WHERE id = ?", (b'["AB\xed\xa0\x80"]', raw_bytes))
        raw.execute("INSERT INTO watchlist (plate, label, note, created_at) "
                    "VALUES ('XY9', CAST(? AS TEXT), '', '2024-05-01T09:00:00')", (b"\xed\xa0\x80 VIP",))
        raw.execute("INSERT INTO alerts (timestamp, plate, watchlist_label, detection_id, confidence) "
                    "VALUES ('2024-05-01T10:00:00', CAST(? AS TEXT), CAST(? AS TEXT), ?, 90)",
                    (b"XY\xed\xa0\x80", b"\xed\xa0\x80 VIP", escaped))
    return escaped, raw_bytes


def test_stored_lone_surrogates_leave_as_utf8(client, lone_surrogates):
    escaped, raw_bytes = lone_surrogates
    paths = ["/api/history", f"/api/history/{escaped}", f"/api/history/{raw_bytes}", "/api/history/search?q=XY",
             "/api/history/export/json", "/api/history/export/csv", "/api/watchlist", "/api/alerts"]
    for path in paths:
        for params in ({}, {"pretty": "false"}):
            reply = client.get(path, params=params)
            assert reply.status_code == 200, path
            reply.content.decode("utf-8", errors="strict")
    # JSON carries each lone surrogate as its escape, so that a client reads back what was stored.
    rows = client.get("/api/history/export/json").json()
    assert [(r["plate"], r["mmc_make"], r["watchlist_label"]) for r in rows] == [
        ("AB\ud800", "", ""), ("XY9", "V\udc00\ud800", "\ud800 VIP"), ("\ud800Z9", "", "")]
    assert client.get(f"/api/history/{raw_bytes}").json()["plates"] == ["AB\ud800"]
    assert client.get("/api/watchlist").json()[0]["label"] == "\ud800 VIP"
    assert client.get("/api/alerts").json()[0]["plate"] == "XY\ud800"
    # CSV has no escapes: one U+FFFD stands for each.
    lines = client.get("/api/history/export/csv").content.decode().split("\r\n")
    assert lines[1].startswith(f"{raw_bytes},2024-05-01T11:00:00,AB\ufffd,90,")
    assert lines[2].startswith(f"{escaped},2024-05-01T10:00:00,XY9,90,")
    assert lines[2].endswith(",V\ufffd\ufffd,,,,,,\ufffd VIP")
    assert lines[3].startswith(f"{escaped},2024-05-01T10:00:00,\ufffdZ9,80,")


def test_stored_lone_surrogates_reach_a_store_of_another_class_as_they_are(client, db, lone_surrogates):
    """A store of another class, called through its methods, gets the same replies: its watch-list
    check takes the stored plates that hold lone surrogates."""
    from vantrel_anpr.vantrel_anpr_server_db import ANPRDatabase

    class Other(ANPRDatabase):
        pass

    paths = ["/api/history", "/api/history/search?q=Z9", "/api/history/export/json", "/api/history/export/csv"]
    replies = [client.get(path).content for path in paths]
    server.state.db = Other(str(db.db_path))
    assert [client.get(path).content for path in paths] == replies


# JSON texts of the detections table as an older database or another program can hold them: one
# that strict JSON parsing reads, and ones that it refuses, holding the byte FF (not UTF-8) or a raw
# control character inside a string. (column, stored text, its value as the history gives it, the
# export's field and its value in the JSON and the CSV export; no field for a column that the
# export leaves out.)
STORED_JSON = {
    "escape in plates": ("plates", b'["Z\\u00e91"]', ["Z\u00e91"], "plate", "Z\u00e91", "Z\u00e91"),
    "FF in plates": ("plates", b'["AB\xff1"]', ["AB\ufffd1"], "plate", "AB\ufffd1", "AB\ufffd1"),
    "FF in confidences": ("confidences", b'["9\xff"]', ["9\ufffd"], "confidence", "9\ufffd", "9\ufffd"),
    "FF in bboxes": ("bboxes", b'[[1, 2, 3, "4\xff"]]', [[1, 2, 3, "4\ufffd"]], "bbox", [1, 2, 3, "4\ufffd"],
                     "1|2|3|4\ufffd"),
    "FF in mmc_data": ("mmc_data", b'{"meta": {}, "per_plate": [{"mmc_make": "V\xff"}]}',
                       {"meta": {}, "per_plate": [{"mmc_make": "V\ufffd"}]}, "mmc_make", "V\ufffd", "V\ufffd"),
    "FF in detection_confidences": ("detection_confidences", b'[0.5, "\xff"]', [0.5, "\ufffd"], None, None, None),
    "NUL in plates": ("plates", b'["AB\x001"]', ["AB\x001"], "plate", "AB\x001", "AB\x001"),
    "0x01 in plates": ("plates", b'["\x01AB1"]', ["\x01AB1"], "plate", "\x01AB1", "\x01AB1"),
    "0x1F in plates": ("plates", b'["AB1\x1f"]', ["AB1\x1f"], "plate", "AB1\x1f", "AB1\x1f"),
    "newline in plates": ("plates", b'["AB\n1"]', ["AB\n1"], "plate", "AB\n1", "AB\n1"),
    "tab in confidences": ("confidences", b'["9\t0"]', ["9\t0"], "confidence", "9\t0", "9\t0"),
    "NUL in mmc_data": ("mmc_data", b'{"meta": {"note": "a\x00b"}, "per_plate": [{"mmc_make": "V\x00"}]}',
                        {"meta": {"note": "a\x00b"}, "per_plate": [{"mmc_make": "V\x00"}]}, "mmc_make", "V\x00",
                        "V\x00"),
    "0x1F in mmc_data": ("mmc_data", b'{"meta": {}, "per_plate": [{"mmc_make": "V\x1f\tW"}]}',
                         {"meta": {}, "per_plate": [{"mmc_make": "V\x1f\tW"}]}, "mmc_make", "V\x1f\tW", "V\x1f\tW"),
    "newline in bboxes": ("bboxes", b'[[1, 2, 3, "4\n"]]', [[1, 2, 3, "4\n"]], "bbox", [1, 2, 3, "4\n"], "1|2|3|4\n"),
    "0x01 in detection_confidences": ("detection_confidences", b'[0.5, "\x01"]', [0.5, "\x01"], None, None, None),
}


def csv_records(client):
    """The CSV export read back as dictionaries, one a record."""
    return list(csv.DictReader(io.StringIO(client.get("/api/history/export/csv").content.decode())))


# SQL markers that store bytes as TEXT, and as a BLOB, as Python's sqlite3 stores a bytes value.
STORED_AS = {"text": "CAST(? AS TEXT)", "blob": "?"}


@pytest.mark.parametrize("stored_as", STORED_AS)
@pytest.mark.parametrize("case", STORED_JSON)
def test_stored_json_column_is_read_and_exported_among_other_rows(client, db, case, stored_as):
    column, stored, value, field, exported, in_csv = STORED_JSON[case]
    before = add(db, ["OK1"])
    detection = add(db, ["AB1"], confidences=[90], mmc={"meta": {}, "per_plate": [{"mmc_make": "Volvo"}]},
                    detection_confidences=[0.5])
    after = add(db, ["OK2"])
    with sqlite3.connect(server.state.db.db_path) as raw:
        raw.execute(f"UPDATE detections SET {column} = {STORED_AS[stored_as]} WHERE id = ?", (stored, detection))
    raw.close()

    for path in ("/api/history", "/api/history/search"):
        rows = client.get(path).json()
        assert [row["id"] for row in rows] == [after, detection, before], path
        assert rows[1][column] == value, path
        assert [rows[0]["plates"], rows[2]["plates"]] == [["OK2"], ["OK1"]], path
    assert client.get(f"/api/history/{detection}").json()[column] == value
    assert client.get(f"/api/history/{before}").json()["plates"] == ["OK1"]

    records = client.get("/api/history/export/json").json()
    lines = csv_records(client)
    assert [r["detection_id"] for r in records] == [after, detection, before]
    assert [line["detection_id"] for line in lines] == [str(after), str(detection), str(before)]
    assert [r["plate"] for r in records[::2]] == [line["plate"] for line in lines[::2]] == ["OK2", "OK1"]
    if field:
        assert (records[1][field], lines[1][field]) == (exported, in_csv)


def test_a_row_stored_as_blobs_is_served_as_its_twin_stored_as_text(client, db):
    """Two rows holding the same bytes, one as TEXT and one as BLOBs (the JSON columns and the
    image names): the top plates count both, the watch list matches both, their alerts get both rows' vehicle data, and every list
    and export gives both alike."""
    columns = {"plates": b'["XY9", "AB\x001"]', "confidences": b"[90, 80]", "bboxes": b"[[1, 2, 3, 4], [5, 6, 7, 8]]",
               "mmc_data": b'{"meta": {}, "per_plate": [{"mmc_make": "Volvo"}]}', "detection_confidences": b"[0.5]",
               "image_path": b"full.jpg", "thumbnail_path": b"thumb.jpg"}
    client.post("/api/watchlist", json={"plate": "XY9", "label": "VIP"})
    with sqlite3.connect(server.state.db.db_path) as raw:
        for stamp, marker in (("2024-05-01T10:00:00", STORED_AS["text"]), ("2024-05-01T11:00:00", STORED_AS["blob"])):
            detection = raw.execute(f"INSERT INTO detections (timestamp, num_plates, {', '.join(columns)}) "
                                    f"VALUES (?, 2, {', '.join([marker] * len(columns))})",
                                    (stamp, *columns.values())).lastrowid
            raw.execute("INSERT INTO alerts (timestamp, plate, watchlist_label, detection_id, confidence) "
                        "VALUES (?, 'XY9', 'VIP', ?, 90)", (stamp, detection))
    raw.close()

    assert client.get("/api/stats/chart").json()["top_plates"] == [{"plate": "XY9", "count": 2},
                                                                   {"plate": "AB\x001", "count": 2}]
    rows = client.get("/api/history").json()
    for params in ({"q": "XY9"}, {"mmc_make": "volvo"}, {"min_confidence": 85}):
        assert client.get("/api/history/search", params=params).json() == rows, params
    assert [client.get(f"/api/history/{row['id']}").json() for row in rows] == rows
    for row in rows:
        del row["id"], row["timestamp"]
    blob, text = rows
    assert blob == text
    assert (text["plates"], text["watchlist_alerts"]) == (["XY9", "AB\x001"], [{"plate": "XY9", "label": "VIP"}])

    records = [{key: value for key, value in record.items() if key not in ("detection_id", "timestamp")}
               for record in client.get("/api/history/export/json").json()]
    assert records[:2] == records[2:]
    assert [(r["plate"], r["confidence"], r["mmc_make"], r["watchlist_label"]) for r in records[2:]] == [
        ("XY9", 90, "Volvo", "VIP"), ("AB\x001", 80, "", "")]
    csv_text = client.get("/api/history/export/csv").content.decode()
    lines = [line.split(",", 2)[2] for line in csv_text.split("\r\n")[1:-1]]
    assert lines[:2] == lines[2:] and len(lines) == 4
    assert [alert["mmc_make"] for alert in client.get("/api/alerts").json()] == ["Volvo", "Volvo"]


@pytest.mark.parametrize("stored_as", STORED_AS)
def test_watch_list_and_alert_rows_stored_as_blobs_leave_the_history_up(client, db, stored_as):
    """A watch-list entry and an alert whose texts another program stored as bytes: every list
    serves them as it serves the same texts, and the history still matches its plates."""
    detection = add(db, ["XY9"])
    marker = STORED_AS[stored_as]
    with sqlite3.connect(server.state.db.db_path) as raw:
        raw.execute(f"INSERT INTO watchlist (plate, label, note, created_at) VALUES ({marker}, {marker}, {marker}, "
                    f"{marker})", (b"XY9", b"V\xc3\xa9 VIP", b"", b"2024-05-01T09:00:00"))
        raw.execute(f"INSERT INTO alerts (timestamp, plate, watchlist_label, detection_id, confidence) "
                    f"VALUES ({marker}, {marker}, {marker}, ?, 90)", (b"2024-05-01T10:00:00", b"XY9", b"V\xc3\xa9 VIP",
                                                                      detection))
    raw.close()

    (entry,) = client.get("/api/watchlist").json()
    assert (entry["plate"], entry["label"], entry["created_at"]) == ("XY9", "V\u00e9 VIP", "2024-05-01T09:00:00")
    (alert,) = client.get("/api/alerts").json()
    assert (alert["plate"], alert["watchlist_label"], alert["detection_id"]) == ("XY9", "V\u00e9 VIP", detection)
    for path in ("/api/history", f"/api/history/{detection}"):
        for params in ({}, {"pretty": "false"}):
            reply = client.get(path, params=params).json()
            row = reply[0] if isinstance(reply, list) else reply
            assert row["watchlist_alerts"] == [{"plate": "XY9", "label": "V\u00e9 VIP"}], (path, params)
    assert [line["watchlist_label"] for line in csv_records(client)] == ["V\u00e9 VIP"]


# Values of the numeric columns of a detection as another program can store them, as bytes (a BLOB):
# (column, stored bytes, the value that SQLite reads from the same bytes stored as text in that
# column, the export's field and its value in the JSON and the CSV export; no field for a column
# that the export leaves out). Bytes that spell no number stay a text, as SQLite keeps them, and
# are served as they are.
STORED_NUMBER = {
    "real": ("processing_time", b"0.5", 0.5, "processing_sec", 0.5, "0.5"),
    "whole real": ("detector_time", b" 2 ", 2.0, "detector_sec", 2.0, "2.0"),
    "real with exponent": ("ocr_time", b"1.2345e-1", 0.12345, "ocr_sec", 0.123, "0.123"),
    "integer": ("success", b"1", 1, None, None, None),
    "integer from a whole real": ("num_plates", b"1.0", 1, None, None, None),
    "fraction in an integer column": ("num_plates", b"+.5", 0.5, None, None, None),
    "no number in an integer column": ("success", b"1 yes", "1 yes", None, None, None),
    "no number in a real column": ("processing_time", b"slow", "slow", "processing_sec", "slow", "slow"),
    "not UTF-8 in an integer column": ("num_plates", b"1\xff", "1\ufffd", None, None, None),
}


@pytest.mark.parametrize("case", STORED_NUMBER)
def test_number_stored_as_bytes_reads_as_sqlite_reads_its_text(client, db, case):
    column, stored, value, field, exported, in_csv = STORED_NUMBER[case]
    before, detection, after = add(db, ["OK1"]), add(db, ["AB1"]), add(db, ["OK2"])

    def read(got):
        return type(got), got

    with sqlite3.connect(server.state.db.db_path) as raw:
        raw.text_factory = lambda data: data.decode("utf-8", "replace")
        raw.execute(f"UPDATE detections SET {column} = CAST(? AS TEXT) WHERE id = ?", (stored, detection))
        (as_text,) = raw.execute(f"SELECT {column} FROM detections WHERE id = ?", (detection,)).fetchone()
        assert read(as_text) == read(value)
        raw.execute(f"UPDATE detections SET {column} = ? WHERE id = ?", (stored, detection))
    raw.close()

    for path in ("/api/history", "/api/history/search"):
        for params in ({}, {"pretty": "false"}):
            rows = client.get(path, params=params).json()
            assert [row["id"] for row in rows] == [after, detection, before], (path, params)
            assert read(rows[1][column]) == read(value), (path, params)
            assert rows[0]["plates"] == ["OK2"] and rows[2]["processing_sec"] == 0.5, (path, params)
    assert read(client.get(f"/api/history/{detection}").json()[column]) == read(value)

    records = client.get("/api/history/export/json").json()
    lines = csv_records(client)
    assert [r["detection_id"] for r in records] == [after, detection, before]
    assert [line["detection_id"] for line in lines] == [str(after), str(detection), str(before)]
    if field:
        assert (read(records[1][field]), lines[1][field]) == (read(exported), in_csv)


def test_every_row_whose_plates_hold_control_characters_is_exported(client, db):
    """Rows whose plates texts hold raw control characters, between ordinary rows: both exports
    hold every plate of every row, in the order and with the texts that the history lists give."""
    stored = [b'["AB\x001"]', b'["\x01X", "Y\x1f"]', b'["A\tB", "C\nD"]', b'["\x00"]']
    ids = [add(db, [f"OK{n}"]) for n in range(2 * len(stored))]
    with sqlite3.connect(server.state.db.db_path) as raw:
        raw.executemany("UPDATE detections SET plates = CAST(? AS TEXT) WHERE id = ?", zip(stored, ids[1::2]))
    raw.close()
    client.post("/api/watchlist", json={"plate": "AB", "label": "VIP"})

    listed = [plate for row in client.get("/api/history").json() for plate in row["plates"]]
    assert sorted(listed) == sorted(["AB\x001", "\x01X", "Y\x1f", "A\tB", "C\nD", "\x00", "OK0", "OK2", "OK4", "OK6"])
    records = client.get("/api/history/export/json").json()
    assert [r["plate"] for r in records] == [r["plate"] for r in csv_records(client)] == listed
    assert [r["plate"] for r in records if r["watchlist_label"] == "VIP"] == ["AB\x001"]
    # JSON replies carry a raw NUL as its escape; the CSV carries it as it is.
    for path in ("/api/history", "/api/history/export/json"):
        assert b'"AB\\u00001"' in client.get(path).content, path
    assert b",AB\x001," in client.get("/api/history/export/csv").content


def test_a_store_of_another_class_handing_out_stored_texts_is_exported_alike(client, db):
    """A store whose rows keep their JSON columns as the stored texts: the export decodes them as
    the history reads them."""
    from vantrel_anpr.vantrel_anpr_server_db import ANPRDatabase

    class Raw(ANPRDatabase):
        def get_history(self, limit=100, offset=0, date_from=None, date_to=None):
            return [{"id": 1, "timestamp": "2024-05-01T10:00:00", "plates": '["AB\x001", "XY\n9"]',
                     "confidences": '[90, "8\t0"]', "bboxes": [], "mmc_data": '{"per_plate": [{"mmc_make": "V\x1f"}]}'},
                    {"id": 2, "timestamp": "2024-05-01T09:00:00", "plates": '["no json', "confidences": "[90]"}]

    server.state.db = Raw(str(db.db_path))
    records = client.get("/api/history/export/json").json()
    assert [(r["plate"], r["confidence"], r["mmc_make"]) for r in records] == [("AB\x001", 90, "V\x1f"),
                                                                              ("XY\n9", "8\t0", "")]
    assert [(r["plate"], r["confidence"]) for r in csv_records(client)] == [("AB\x001", "90"), ("XY\n9", "8\t0")]


def strict_json(body):
    """The body read as strict JSON: NaN and the infinities, which JSON has not, are refused."""
    def refuse(token):
        raise ValueError(f"{token} is not JSON")
    return json.loads(body, parse_constant=refuse)


# Values that another program, or a Python client, stored in a detection or in its alert, planted
# among ordinary rows: (table.column, the value as Python's sqlite3 binds it, the value served, the
# export's field of the detection's first plate and its value in the JSON and the CSV export; no
# field for a column that the export leaves out). JSON has no NaN and no infinities: they are served
# as null, as a browser's JSON.stringify writes them; the CSV writes them as Python's str() does.
STORED_VALUE = {
    "a number among the plates": ("detections.plates", '[0.5, "x"]', [0.5, "x"], "plate", 0.5, "0.5"),
    "the largest plate count": ("detections.num_plates", 2**63 - 1, 2**63 - 1, None, None, None),
    "1e400 as text in a real column": ("detections.processing_time", "1e400", None, "processing_sec", None, "inf"),
    "a real infinity": ("detections.ocr_time", -math.inf, None, "ocr_sec", None, "-inf"),
    "NaN in a JSON column": ("detections.confidences", "[NaN]", [None], "confidence", None, "nan"),
    "infinity in a JSON column": ("detections.bboxes", "[[1, 2, Infinity, 4]]", [[1, 2, None, 4]], "bbox",
                                  [1, 2, None, 4], "1|2|inf|4"),
    "a real infinity in an alert": ("alerts.confidence", math.inf, None, None, None, None),
}

READERS = ["/api/history", "/api/history/search", "/api/history/{id}", "/api/history/export/json", "/api/stats",
           "/api/stats/chart", "/api/alerts"]


async def tool_results(url, calls):
    import mcp

    async with mcp.Client(f"{url}/mcp") as session:
        return [await session.call_tool(name, arguments) for name, arguments in calls]


@pytest.mark.parametrize("case", STORED_VALUE)
def test_stored_value_is_served_by_every_reader_as_strict_json(client, db, case):
    pytest.importorskip("mcp")
    column, stored, served, field, exported, in_csv = STORED_VALUE[case]
    table, column = column.split(".")
    client.post("/api/watchlist", json={"plate": "0.5", "label": "half"})
    before, detection, after = add(db, ["OK1"]), add(db, ["AB1"]), add(db, ["OK2"])
    with sqlite3.connect(server.state.db.db_path) as raw:
        alert = raw.execute("INSERT INTO alerts (timestamp, plate, watchlist_label, detection_id, confidence) "
                            "VALUES ('2024-05-01T10:00:00', 'AB1', 'VIP', ?, 90)", (detection,)).lastrowid
        row = alert if table == "alerts" else detection
        raw.execute(f"UPDATE {table} SET {column} = ? WHERE id = ?", (stored, row))
    raw.close()

    bodies = {}
    for path in READERS:
        for params in ({}, {"pretty": "false"}):
            reply = client.get(path.format(id=detection), params=params)
            assert reply.status_code == 200, (path, params, reply.text)
            bodies[path] = strict_json(reply.content)
    lines = csv_records(client)
    rows = bodies["/api/history"]
    assert [row["id"] for row in rows] == [after, detection, before]
    assert bodies["/api/history/search"] == rows and bodies["/api/history/{id}"] == rows[1]
    assert [row["plates"] for row in rows[::2]] == [["OK2"], ["OK1"]]
    if table == "detections":
        assert rows[1][column] == served
    else:
        assert bodies["/api/alerts"][0][column] == served
    # A plate that is no text is served as stored, and compared with the watch list as its text.
    assert rows[1]["watchlist_alerts"] == [{"plate": plate, "label": "half"} for plate in rows[1]["plates"]
                                           if str(plate) == "0.5"]
    records = bodies["/api/history/export/json"]
    listed = [plate for row in rows for plate in row["plates"]]
    assert [r["plate"] for r in records] == listed
    assert [line["plate"] for line in lines] == [str(plate) for plate in listed]
    assert [r["watchlist_label"] for r in records] == ["half" if str(plate) == "0.5" else "" for plate in listed]
    first = next(i for i, r in enumerate(records) if r["detection_id"] == detection)
    if field:
        assert (records[first][field], lines[first][field]) == (exported, in_csv)

    plates = sum(row["num_plates"] for row in rows)
    total = bodies["/api/stats"]["total_plates_found"]
    assert (type(total), total) == ((int, plates) if plates < 2**63 else (float, float(plates)))
    chart = bodies["/api/stats/chart"]
    assert sum(bucket["plates"] for bucket in chart["hourly"]) == total

    found, statistics = asyncio.run(tool_results(str(client.base_url).rstrip("/"), [
        ("search_history", {"limit": 10}), ("get_statistics", {})]))
    for result in (found, statistics):
        assert result.is_error is False, result.content[0].text
        assert strict_json(result.content[0].text) == result.structured_content
    assert found.structured_content["detections"] == rows
    assert {key: statistics.structured_content[key] for key in ("total_plates_found", "hourly", "top_plates")} == {
        "total_plates_found": total, "hourly": chart["hourly"], "top_plates": chart["top_plates"]}


def test_nan_from_a_python_client_is_stored_as_given_and_served_as_null(client, db):
    detection = add(db, ["AB1", "XY9"], confidences=[math.nan, 80], detection_confidences=[math.inf])
    with sqlite3.connect(server.state.db.db_path) as raw:
        stored = raw.execute("SELECT confidences, detection_confidences FROM detections WHERE id = ?",
                             (detection,)).fetchone()
    raw.close()
    assert stored == ("[NaN, 80]", "[Infinity]")
    (row,) = db.get_history()
    assert math.isnan(row["confidences"][0]) and row["detection_confidences"] == [math.inf]
    served = strict_json(client.get(f"/api/history/{detection}").content)
    assert (served["confidences"], served["detection_confidences"]) == ([None, 80], [None])

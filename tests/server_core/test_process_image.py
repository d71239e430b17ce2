"""The recognition of one request, end to end and step by step."""

import asyncio
import io
import struct
import threading
import time
import zlib

import pytest
from PIL import Image

from core_doubles import Client, Reader, jpeg, logs, plate
from support.busy_database import SQLITE_IOERR, Busy, LockedAfter, sqlite_error
from support.realistic_models import build_models
from support.threads import MostAtOnce, failures_in_threads
from vantrel_anpr.vantrel_anpr_server_db import ANPRDatabase

WIDTH, HEIGHT = 640, 480
PLATES = [(100, 200, 300, 260), (400, 300, 560, 350)]
RESULT_KEYS = ["detection_id", "results", "processing_sec", "detector_sec", "ocr_sec", "watchlist_hits", "image_paths"]


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    return build_models(tmp_path_factory.mktemp("models"), PLATES, WIDTH, HEIGHT, text="AB123", realistic=False)


@pytest.fixture
def history(app, tmp_path):
    app.state.db = ANPRDatabase(str(tmp_path / "server_history.db"))
    app.state.results_dir = tmp_path / "results"
    app.state.results_dir.mkdir()
    return app.state.db


class VehicleClient:
    """Answers every plate with a make and the quota figures of a cloud reply."""

    def enrich(self, image, plates):
        return {"results": [{"mmc_make": "Audi", "mmc_make_conf": 0.9} for _ in plates],
                "mmc_calls_today": 12, "mmc_daily_limit": 500, "mmc_request_id": "r-9"}


def test_end_to_end_with_generated_models(app, models, history, capsys):
    app.state.detector, app.state.ocr = models
    app.state.mmc = VehicleClient()
    history.add_watchlist("AB-123", "Stolen")
    queue = app.SubscriberQueue()
    app._sse_subscribers.append(queue)

    result = app.process_image(jpeg(WIDTH, HEIGHT, PLATES), "10.0.0.7", None, 1)

    assert list(result) == RESULT_KEYS + ["mmc_daily_limit", "mmc_calls_today", "mmc_request_id"]
    assert [(r["ocr"], r["ltrb"], r["mmc_make"]) for r in result["results"]] == [
        ("AB123", list(PLATES[0]), "Audi"), ("AB123", list(PLATES[1]), "Audi")]
    assert result["detection_id"] == 1 and app.state.request_count == 1
    assert result["image_paths"] == {"full": "1_full.jpg", "thumbnail": "1_thumb.jpg",
                                     "crops": ["1_crop_0.jpg", "1_crop_1.jpg"]}
    row = history.get_detection(1)
    assert row["plates"] == ["AB123", "AB123"] and row["bboxes"] == [list(b) for b in PLATES]
    assert (row["image_path"], row["thumbnail_path"], row["success"]) == ("1_full.jpg", "1_thumb.jpg", 1)
    assert row["mmc_data"] == {"meta": {"mmc_daily_limit": 500, "mmc_calls_today": 12, "mmc_request_id": "r-9"},
                               "per_plate": [{"mmc_make": "Audi", "mmc_make_conf": 0.9}] * 2}

    images = app.state.results_dir / "images"
    assert Image.open(images / "1_full.jpg").size == (WIDTH, HEIGHT)
    assert Image.open(images / "1_thumb.jpg").size == (480, 360)
    assert Image.open(images / "1_crop_0.jpg").size == (240, 100)  # pad 20 around 200 x 60
    assert Image.open(images / "1_crop_1.jpg").size == (192, 82)  # pad 16 around 160 x 50

    hits = result["watchlist_hits"]
    assert [list(h) for h in hits] == [["alert_id", "plate", "watchlist_plate", "label", "confidence"]] * 2
    assert [(h["plate"], h["watchlist_plate"], h["label"]) for h in hits] == [("AB123", "AB-123", "Stolen")] * 2
    assert history.get_alert_count() == 2
    events = [queue.get_nowait() for _ in range(queue.qsize())]
    alerts = [e for e in events if e["level"] == "alert"]
    assert [a["alert"] for a in alerts] == hits and all(a["detection_id"] == 1 for a in alerts)
    told = [e["message"] for e in events].index("WATCHLIST ALERT: 'AB123' matches 'AB-123' [Stolen]")
    assert told < [e["level"] for e in events].index("alert")
    outcome = [m for m in logs() if m.startswith("10.0.0.7 - Detected: AB123, AB123 (")]
    assert len(outcome) == 1 and outcome[0].endswith("s) [MMC: 12/500]")


def test_models_missing_is_503_with_no_trace(app, pipeline, history):
    app.state.detector = None
    with pytest.raises(app.HTTPException) as refused:
        app.process_image(jpeg(64, 48))
    assert (refused.value.status_code, refused.value.detail) == (503, "Models not loaded.")
    assert logs() == [] and app.state.request_count == 0 and history.get_history() == [] and pipeline.calls == []


def test_counter_is_exact_under_concurrent_recognitions(app, pipeline):
    picture = jpeg(32, 24)

    def work():
        for _ in range(500):
            app.process_image(picture, "t")

    assert failures_in_threads(work, 8) == [] and app.state.request_count == 4000


def test_undecodable_image_fails_before_the_pipeline(app, pipeline):
    with pytest.raises(ValueError):
        app.process_image(b"not an image")
    assert pipeline.calls == [] and app.state.request_count == 0


def test_picture_above_the_pixel_limit_is_refused_before_decoding(app, pipeline):
    out = io.BytesIO()
    Image.new("RGB", (7, 5)).save(out, "PNG")
    png = bytearray(out.getvalue())
    png[16:24] = struct.pack(">II", 20000, 20000)  # IHDR width and height
    png[29:33] = struct.pack(">I", zlib.crc32(bytes(png[12:29])))
    with pytest.raises(ValueError, match="pixels"):
        app.process_image(bytes(png))
    assert pipeline.calls == [] and app.state.request_count == 0


def test_no_plates_with_a_database(app, pipeline, history, capsys):
    result = app.process_image(jpeg(200, 100), "1.2.3.4")
    row = history.get_detection(result["detection_id"])
    assert (row["plates"], row["bboxes"], row["success"]) == ([], [], 0)
    assert result["image_paths"] == {"full": "1_full.jpg", "thumbnail": "1_thumb.jpg", "crops": []}
    assert result["watchlist_hits"] == []
    (line,) = logs(levels=True)
    assert line[0] == "warning" and line[1].startswith("1.2.3.4 - No plates (") and line[1].endswith("s)")


def test_without_a_database(app, pipeline, tmp_path):
    app.state.results_dir = tmp_path
    pipeline.output = {"results": [plate("XY1")], "ltrb_proc_sec": 0.12, "ocr_proc_sec": 0.1234567}
    result = app.process_image(jpeg(), region=None, use_mmc=0)
    assert (result["detection_id"], result["image_paths"], result["watchlist_hits"]) == (None, {}, [])
    assert (result["detector_sec"], result["ocr_sec"]) == (0.12, 0.123)
    assert not (tmp_path / "images").exists() and app.state.request_count == 1
    assert logs()[0].startswith("unknown - Detected: XY1 (")


def no_results_folder(app, history, tmp_path):
    app.state.results_dir = tmp_path / "gone"


def failing(operation, error=sqlite_error):
    def make(app, history, tmp_path):
        app.state.db = Busy(history, operation, error=error)
    return make


def disk_error():
    return sqlite_error("disk I/O error", SQLITE_IOERR)


LOCKED = "database is locked"
WRITES = {"update_image_paths", "add_alert", "update_mmc_data"}
# What fails after the row; what the row is then stored without, and why; what it holds (picture
# name, alerts, vehicle data); the alert ids of the two watch-list hits (None: none was checked).
# Once a database operation has waited out the busy time-out, the later writes are not tried; the
# watch-list check, a read, comes before them.
LATER_WRITES = {
    "no results folder": (no_results_folder, [("its images", "[Errno 2] No such file or directory")],
                          (None, 2, True), [1, 2]),
    "image names, busy": (failing("update_image_paths"),
                          [("its image names", LOCKED)] + [("a watch-list alert", LOCKED)] * 2
                          + [("its vehicle data", LOCKED)],
                          (None, 0, False), [None, None]),
    "image names, disk error": (failing("update_image_paths", disk_error), [("its image names", "disk I/O error")],
                                (None, 2, True), [1, 2]),
    "watch-list check": (failing("check_watchlist"),
                         [("a watch-list check", LOCKED), ("its image names", LOCKED), ("its vehicle data", LOCKED)],
                         (None, 0, False), None),
    "alert": (failing("add_alert"), [("a watch-list alert", LOCKED)] * 2 + [("its vehicle data", LOCKED)],
              ("1_full.jpg", 0, False), [None, None]),
    "vehicle data": (failing("update_mmc_data"), [("its vehicle data", LOCKED)], ("1_full.jpg", 2, False), [1, 2]),
}


@pytest.mark.parametrize("fault, lacking, stored, alert_ids", LATER_WRITES.values(), ids=LATER_WRITES)
def test_a_write_after_the_row_that_fails_leaves_the_recognition_answered_with_its_row(
        app, pipeline, history, tmp_path, fault, lacking, stored, alert_ids):
    history.add_watchlist("ZZ9", "Stolen")
    history.add_watchlist("YY8", "Unpaid")
    pipeline.output = {"results": [plate("ZZ9", 77), plate("YY8", 60)], "mmc_request_id": "r-1"}
    queue = app.SubscriberQueue()
    app._sse_subscribers.append(queue)
    fault(app, history, tmp_path)

    result = app.process_image(jpeg(), "10.0.0.7")

    assert result["detection_id"] == 1 and app.state.request_count == 1
    assert app._build_response(result).success is True
    row = history.get_detection(1)
    assert (row["image_path"], history.get_alert_count(), row["mmc_data"] is not None) == stored
    said = [message for level, message in logs(levels=True) if level == "error"]
    assert len(said) == len(lacking), said
    for line, (what, why) in zip(said, lacking):
        assert line.startswith(f"Detection 1 is stored without {what}: {why}"), said
    # The watch-list hits are answered, logged and announced, with no alert id when their alert is not stored.
    hits = result["watchlist_hits"]
    expected = [] if alert_ids is None else [("ZZ9", "Stolen", 77), ("YY8", "Unpaid", 60)]
    assert [(h["plate"], h["label"], h["confidence"]) for h in hits] == expected
    assert [h["alert_id"] for h in hits] == (alert_ids or [])
    events = [queue.get_nowait() for _ in range(queue.qsize())]
    assert [e["alert"] for e in events if e["level"] == "alert"] == hits
    if isinstance(app.state.db, Busy) and LOCKED in lacking[0]:
        called = app.state.db.called
        assert not WRITES & set(called[called.index(app.state.db.failing[0]) + 1:]), called


# Another process's lock taken right after the row: a write lock (BEGIN IMMEDIATE) leaves the
# watch-list check to be made, one that holds off readers too (BEGIN EXCLUSIVE) fails it. Either way
# one operation waits out the busy time-out and the writes after it are not tried.
@pytest.mark.parametrize("begin, tried, alert_ids", [
    ("BEGIN IMMEDIATE", ["check_watchlist", "update_image_paths"], [None, None]),
    ("BEGIN EXCLUSIVE", ["check_watchlist"], []),
])
def test_a_lock_taken_after_the_row_costs_one_busy_wait_and_hides_no_hit_it_can_read(
        app, pipeline, history, tmp_path, begin, tried, alert_ids):
    history.add_watchlist("ZZ9", "Stolen")
    history.add_watchlist("YY8", "Unpaid")
    pipeline.output = {"results": [plate("ZZ9", 77), plate("YY8", 60)], "mmc_request_id": "r-1"}
    queue = app.SubscriberQueue()
    app._sse_subscribers.append(queue)
    app.state.db = locked = LockedAfter(history, tmp_path / "server_history.db", "add_detection", begin)
    try:
        result = app.process_image(jpeg(), "10.0.0.7")
    finally:
        locked.release()

    assert result["detection_id"] == 1 and locked.called[locked.called.index("add_detection") + 1:] == tried
    hits = result["watchlist_hits"]
    assert [(h["plate"], h["alert_id"]) for h in hits] == list(zip(["ZZ9", "YY8"], alert_ids))
    events = [queue.get_nowait() for _ in range(queue.qsize())]
    assert [e["alert"] for e in events if e["level"] == "alert"] == hits
    assert [m for m in logs() if m.startswith("WATCHLIST ALERT: ")] == [
        f"WATCHLIST ALERT: '{h['plate']}' matches '{h['watchlist_plate']}' [{h['label']}]" for h in hits]
    assert history.get_alert_count() == 0 and history.get_detection(1)["image_path"] is None


def test_vehicle_attributes_without_a_client(app, pipeline, history):
    pipeline.output = {"results": [plate("A1"), plate("B2")], "ltrb_proc_sec": 0, "ocr_proc_sec": 0}
    result = app.process_image(jpeg(), "ip", "", 1)
    text = "MMC client not initialized. Results returned without MMC."
    assert result["mmc_error"] == text and list(result)[-1] == "mmc_error"
    assert history.get_detection(1)["mmc_data"] == {"meta": {"mmc_error": text}, "per_plate": [{}, {}]}
    assert not any(m.startswith("MMC quota exhausted") for m in logs())
    assert pipeline.calls[0][3] is None


def test_plates_only_keep_the_client_out(app, pipeline, history):
    app.state.mmc = Client()
    result = app.process_image(jpeg(), use_mmc=0)
    assert pipeline.calls[0][3] is None and "mmc_error" not in result
    assert history.get_detection(1)["mmc_data"] is None


def test_same_text_twice_takes_the_first_confidence(app, pipeline, history):
    history.add_watchlist("ZZ9")
    pipeline.output = {"results": [plate("ZZ9", 61), plate("ZZ9", 99)]}
    result = app.process_image(jpeg())
    assert [h["confidence"] for h in result["watchlist_hits"]] == [61, 61]
    assert [a["confidence"] for a in history.get_alerts()] == [61, 61]


@pytest.mark.parametrize("calls, limit, note, line", [
    (450, 500, " [MMC: 450/500]", "MMC quota warning: 450/500 (90%) -- 50 remaining"),
    (475, 500, " [MMC: 475/500]", "MMC quota critical: 475/500 (95%) -- 25 remaining"),
    (449, 500, " [MMC: 449/500]", None),
    (1001, 1000, " [MMC: 1001/1000]", "MMC quota critical: 1001/1000 (100%) -- 0 remaining"),
    (7, 0, " [MMC: 7/0]", None),
])
def test_quota_notes_and_warnings(app, pipeline, calls, limit, note, line):
    pipeline.output = {"results": [plate("Q1")], "mmc_calls_today": calls, "mmc_daily_limit": limit}
    app.process_image(jpeg(), "ip")
    messages = logs()
    assert messages[-1].startswith("ip - Detected: Q1 (") and messages[-1].endswith("s)" + note)
    assert [m for m in messages if m.startswith("MMC quota ")] == ([line] if line else [])
    assert (app.state.mmc_calls_today, app.state.mmc_daily_limit) == (calls, limit)


def test_exhausted_quota_refuses_until_the_next_day(app, pipeline):
    today = ["2030-05-01"]
    app._set_today(lambda: today[0])
    app.state.mmc = client = Client()
    pipeline.output = {"results": [plate("Q1")], "mmc_error": "Daily LIMIT reached"}
    app.process_image(jpeg(), use_mmc=1)
    assert app.state.mmc_quota_exhausted is True and pipeline.calls[-1][3] is client
    assert "MMC quota exhausted: Daily LIMIT reached. /api/anpr/mmc calls will return errors until quota resets." in logs()

    pipeline.output = {"results": [plate("Q1")]}
    refused = app.process_image(jpeg(), use_mmc=1)
    assert pipeline.calls[-1][3] is None
    assert refused["mmc_error"] == "MMC daily quota exhausted. Results returned without MMC. Quota resets daily."
    assert logs()[-2] == ("MMC quota exhausted: MMC daily quota exhausted. Results returned without MMC. Quota "
                          "resets daily.. /api/anpr/mmc calls will return errors until quota resets.")

    today[0] = "2030-05-02"
    assert app.state.mmc_quota_exhausted is False
    app.process_image(jpeg(), use_mmc=1)
    assert pipeline.calls[-1][3] is client


def test_figures_below_the_limit_clear_the_quota_flag(app, pipeline):
    app.state.mmc_quota_exhausted = True
    pipeline.output = {"results": [], "mmc_calls_today": 1000, "mmc_daily_limit": 1000}
    app.process_image(jpeg())
    assert app.state.mmc_quota_exhausted is True
    pipeline.output = {"results": [], "mmc_calls_today": 3, "mmc_daily_limit": 1000}
    app.process_image(jpeg())
    assert app.state.mmc_quota_exhausted is False


@pytest.mark.parametrize("region, current, switches", [
    (None, "univ", []), ("", "univ", []), ("  EUPLUS ", "euplus", []), ("eup", "euplus", ["eup"]),
    ("kor", "univ", ["kor"]),
])
def test_region_switch(app, pipeline, region, current, switches):
    app.state.ocr = reader = Reader(current)
    app.process_image(jpeg(), region=region)
    assert reader.switches == switches
    assert app._get_ocr_for_region(region) is reader


def test_reader_without_region_uses_the_default(app, pipeline):
    app.state.ocr = reader = Reader(None)
    app.state.default_region = "kor"
    app.process_image(jpeg(), region="KOR")
    assert reader.switches == []


def test_refused_region_reaches_the_caller(app, pipeline):
    with pytest.raises(ValueError, match="Invalid region: bad"):
        app.process_image(jpeg(), region="bad")
    assert pipeline.calls == [] and not app._ocr_cache_lock.locked()
    app.process_image(jpeg(), region="kor")
    assert app.state.ocr.current_region == "kor"


def test_each_recognition_reads_with_its_own_region(app, monkeypatch):
    import vantrel_anpr

    app.state.detector, app.state.ocr = object(), Reader()
    seen, mismatches = [], []

    def pipeline(detector, reader, image, client):
        region = reader.current_region
        time.sleep(0.002)
        if reader.current_region != region:
            mismatches.append(region)
        seen.append(region)
        return {"results": []}

    monkeypatch.setattr(vantrel_anpr, "vantrel_anpr_from_cv2", pipeline)
    picture = jpeg(32, 24)

    def work(region, folded):
        for _ in range(60):
            app.process_image(picture, region=region)

    threads = [threading.Thread(target=work, args=args) for args in [("kor", "kor"), ("eup", "euplus")] * 2]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert mismatches == [] and sorted(set(seen)) == ["euplus", "kor"] and len(seen) == 240


def test_same_region_recognitions_run_side_by_side(app, monkeypatch):
    import vantrel_anpr

    app.state.detector, app.state.ocr = object(), Reader("kor")
    at_once = MostAtOnce()

    def pipeline(detector, reader, image, client):
        with at_once:
            time.sleep(0.05)
        return {"results": []}

    monkeypatch.setattr(vantrel_anpr, "vantrel_anpr_from_cv2", pipeline)
    threads = [threading.Thread(target=app.process_image, args=(jpeg(32, 24),), kwargs={"region": "kor"})
               for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(10)
    assert at_once.most > 1


def test_runs_on_a_worker_pool(app, pipeline):
    from concurrent.futures import ThreadPoolExecutor

    pipeline.output = {"results": [plate("P1")]}

    async def submit():
        with ThreadPoolExecutor(2) as pool:
            loop = asyncio.get_running_loop()
            return await loop.run_in_executor(pool, app.process_image, jpeg(), "pool")

    assert asyncio.run(submit())["results"][0]["ocr"] == "P1"

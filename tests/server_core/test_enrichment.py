"""Additions to served history rows."""

import pytest

from vantrel_anpr.vantrel_anpr_server_db import ANPRDatabase


@pytest.fixture
def images(app, tmp_path):
    app.state.results_dir = tmp_path
    folder = tmp_path / "images"
    folder.mkdir()
    return folder


def touch(folder, *names):
    for name in names:
        (folder / name).write_bytes(b"jpg")


def test_full_image_and_crops_up_to_the_first_gap(app, images):
    touch(images, "7_full.jpg", "7_crop_0.jpg", "7_crop_1.jpg", "8_crop_0.jpg", "8_crop_2.jpg")
    row, other = {"id": 7, "thumbnail_path": "7_thumb.jpg"}, {"id": 8, "thumbnail_path": ""}
    app._enrich_image_urls(row)
    app._enrich_image_urls(d=other)
    assert row == {"id": 7, "thumbnail_path": "7_thumb.jpg", "thumbnail_url": "/api/images/7_thumb.jpg",
                   "full_image_url": "/api/images/7_full.jpg",
                   "crop_urls": ["/api/images/7_crop_0.jpg", "/api/images/7_crop_1.jpg"]}
    assert (other["thumbnail_url"], other["full_image_url"], other["crop_urls"]) == (None, None,
                                                                                     ["/api/images/8_crop_0.jpg"])


def test_id_falls_back_to_detection_id_and_times_are_rounded(app, images):
    touch(images, "4_full.jpg")
    row = {"id": 0, "detection_id": 4, "processing_time": 0.12345, "detector_time": None, "ocr_time": 2}
    app._enrich_image_urls(row)
    assert row["full_image_url"] == "/api/images/4_full.jpg"
    assert list(row)[-3:] == ["processing_sec", "detector_sec", "ocr_sec"]
    assert (row["processing_sec"], row["detector_sec"], row["ocr_sec"]) == (0.123, 0, 2)


def test_before_the_results_folder_is_set(app):
    row = {"id": 7, "thumbnail_path": "gone.jpg"}
    app._enrich_image_urls(row)
    assert (row["thumbnail_url"], row["full_image_url"], row["crop_urls"]) == ("/api/images/gone.jpg", None, [])
    assert "processing_sec" not in row


def test_watchlist_matches_now(app, tmp_path):
    rows = [{"plates": ["AB123", "XY9"]}, {"plates": '["AB123"]'}, {"plates": "not json"}, {"plates": []},
            {"plates": None}]
    app._enrich_watchlist_data(rows)
    assert all("watchlist_alerts" not in row for row in rows)
    app.state.db = db = ANPRDatabase(str(tmp_path / "h.db"))
    app._enrich_watchlist_data([])
    db.add_watchlist("AB-123", "Stolen")
    db.add_watchlist("AB123", "")
    app._enrich_watchlist_data(rows=rows)
    assert [row["watchlist_alerts"] for row in rows] == [
        [{"plate": "AB123", "label": "Stolen"}, {"plate": "AB123", "label": ""}],
        [{"plate": "AB123", "label": "Stolen"}, {"plate": "AB123", "label": ""}], [], [], []]


def test_plates_text_holding_control_characters_is_decoded_as_the_history_reads_it(app, tmp_path):
    app.state.db = db = ANPRDatabase(str(tmp_path / "h.db"))
    db.add_watchlist("AB", "Gate")
    rows = [{"plates": '["AB\x001", "X\tAB"]'}, {"plates": '["AB\x1f'}]
    app._enrich_watchlist_data(rows)
    assert [row["watchlist_alerts"] for row in rows] == [
        [{"plate": "AB\x001", "label": "Gate"}, {"plate": "X\tAB", "label": "Gate"}], []]

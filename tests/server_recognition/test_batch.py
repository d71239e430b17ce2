"""Batch recognition: one item per upload in upload order, failures as items, the reply always 200."""

import pytest

import vantrel_anpr.vantrel_anpr_server_app as server
from recognition_helpers import error_lines, form, jpeg

ITEM_FIELDS = ["index", "filename", "success", "detection_id", "timestamp", "results", "processing_sec",
               "detector_sec", "ocr_sec", "mmc_model_sec", "mmc_request_sec", "mmc_daily_limit", "mmc_calls_today",
               "mmc_request_id", "mmc_error", "error"]


def post_form(client, path, *parts):
    body, content_type = form(*parts)
    return client.post(path, content=body, headers={"content-type": content_type})


@pytest.mark.parametrize("path", ["/api/anpr/batch", "/api/anpr/mmc/batch"])
def test_broken_and_unnamed_uploads(client, path):
    reply = post_form(client, path, ("images", "first.jpg", jpeg()), ("images", "broken.jpg", b"not an image"),
                      ("images", "", jpeg()), ("region", None, b"kor"))
    assert reply.status_code == 200
    body = reply.json()
    assert list(body) == ["total_images", "total_plates", "results"]
    items = body["results"]
    assert [(i["index"], i["filename"], i["success"]) for i in items] == [
        (0, "first.jpg", True), (1, "broken.jpg", False), (2, "image_2", True)]
    assert (body["total_images"], body["total_plates"]) == (3, 4)
    assert list(items[1]) == ["index", "filename", "success", "error"] and items[1]["error"]
    assert list(items[0]) == ITEM_FIELDS and items[0]["error"] is None
    assert [len(items[i]["results"]) for i in (0, 2)] == [2, 2]
    assert server.state.error_count == 1
    assert error_lines() == []  # the handler logs nothing of its own


def test_items_keep_upload_order_and_duplicate_names(client):
    # Wider pictures give wider boxes: each item is seen to hold its own image's plates.
    widths = [320 + 64 * i for i in range(5)]
    reply = post_form(client, "/api/anpr/batch", *[("images", "same.jpg", jpeg(w, 240)) for w in widths])
    items = reply.json()["results"]
    assert [(i["index"], i["filename"]) for i in items] == [(i, "same.jpg") for i in range(5)]
    assert [i["results"][0]["bbox"][2] for i in items] == [round(300 * w / 640) for w in widths]


@pytest.mark.parametrize("path", ["/api/anpr/batch", "/api/anpr/mmc/batch"])
def test_without_models_every_item_fails(client, path):
    server.state.detector = None
    reply = post_form(client, path, ("images", "a.jpg", jpeg()), ("images", "b.jpg", jpeg()))
    assert reply.status_code == 200
    body = reply.json()
    assert (body["total_images"], body["total_plates"]) == (2, 0)
    assert [i["error"] for i in body["results"]] == ["503: Models not loaded."] * 2
    assert server.state.error_count == 2


def test_an_image_without_plates_adds_nothing(client, monkeypatch):
    monkeypatch.setattr(server, "process_image", lambda *args: {
        "detection_id": None, "results": [], "processing_sec": 0.1, "detector_sec": 0.05, "ocr_sec": 0})
    body = post_form(client, "/api/anpr/batch", ("images", "a.jpg", jpeg())).json()
    assert body["total_plates"] == 0
    assert body["results"][0]["success"] and body["results"][0]["results"] == []

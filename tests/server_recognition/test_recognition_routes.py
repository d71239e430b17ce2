"""The ten recognition routes: upload, base64, raw body, URL and batch, each with and without
vehicle attributes, on generated models."""

import base64

import pytest

import vantrel_anpr.vantrel_anpr_server_app as server
from recognition_helpers import PLATES, VehicleClient, error_lines, form, jpeg
from support.busy_database import Busy
from support.cloud_service import CloudService
from support.http_double import Reply

# (path, input kind, vehicle attributes)
ROUTES = [("/api/anpr", "file", False), ("/api/anpr/base64", "base64", False), ("/api/anpr/binary", "binary", False),
          ("/api/anpr/url", "url", False), ("/api/anpr/batch", "batch", False),
          ("/api/anpr/mmc", "file", True), ("/api/anpr/mmc/base64", "base64", True),
          ("/api/anpr/mmc/binary", "binary", True), ("/api/anpr/mmc/url", "url", True),
          ("/api/anpr/mmc/batch", "batch", True)]
SINGLE = [r for r in ROUTES if r[1] != "batch"]
ROUTE_IDS = [path for path, _, _ in ROUTES]


def send(client, path, kind, image, region=None):
    """One recognition request of the route's kind; a URL route fetches /plate.jpg of the image
    server."""
    if kind == "file":
        return client.post(path, files={"image": ("car.jpg", image)}, data={"region": region} if region else None)
    if kind == "base64":
        return client.post(path, json={"image": base64.b64encode(image).decode(), "region": region})
    if kind == "binary":
        return client.post(path, content=image, params={"region": region} if region else None)
    if kind == "url":
        return client.post(path, json={"url": "http://images.test/plate.jpg", "region": region})
    return client.post(path, files=[("images", ("a.jpg", image)), ("images", ("b.jpg", image))])


def mmc_fields(value):
    """(key, value) of every member beginning with mmc_ anywhere in a reply."""
    if isinstance(value, dict):
        for key, item in value.items():
            if key.startswith("mmc_"):
                yield key, item
            yield from mmc_fields(item)
    elif isinstance(value, list):
        for item in value:
            yield from mmc_fields(item)


def mmc_keys(value):
    return {key for key, _ in mmc_fields(value)}


@pytest.mark.parametrize("path, kind, vehicle", ROUTES, ids=ROUTE_IDS)
def test_recognition_success(client, images, path, kind, vehicle):
    reply = send(client, path, kind, jpeg())
    assert reply.status_code == 200, reply.text
    body = reply.json()
    records = [item for item in body["results"]] if kind == "batch" else [body]
    if kind == "batch":
        assert (body["total_images"], body["total_plates"]) == (2, 4)
    for record in records:
        assert record["success"] is True and "error" not in {k for k, v in record.items() if v is not None}
        assert [(p["plate_text"], p["bbox"]) for p in record["results"]] == [("AB123", list(b)) for b in PLATES]
        assert isinstance(record["detection_id"], int)
    if kind == "batch":
        # Batch items keep the reply's null fields; no vehicle attribute has a value.
        values = [value for key, value in mmc_fields(records) if key != "mmc_error"]
        assert len(values) == 2 * (5 + 2 * 14) and set(values) == {None}
    elif not vehicle:
        assert mmc_keys(body) == set()
    else:
        # No vehicle-attribute client: the plates come all the same, with the reason.
        assert body["mmc_error"] and mmc_keys(body["results"]) == set()


@pytest.mark.parametrize("path, kind", [(p, k) for p, k, v in ROUTES if v], ids=[p for p, _, v in ROUTES if v])
def test_vehicle_attribute_routes_add_the_attributes(client, images, path, kind):
    server.state.mmc = VehicleClient()
    body = send(client, path, kind, jpeg()).json()
    record = body["results"][0] if kind == "batch" else body
    assert [(p["mmc_make"], p["mmc_make_conf"]) for p in record["results"]] == [("Audi", 0.9)] * 2


def test_a_vehicle_service_that_trickles_its_reply_is_cut_at_its_time_out(client, monkeypatch):
    from vantrel_anpr import vantrel_anpr_mmc

    with CloudService() as cloud:
        # Each byte comes well within the 10-second time-out; the whole body would take ten minutes.
        cloud.answer(Reply(200, b" " * 1200 + b"{}", {"Content-Type": "application/json"}, trickle=0.5))
        monkeypatch.setattr(vantrel_anpr_mmc, "_MMC_URL", cloud.endpoint)
        server.state.mmc = vantrel_anpr_mmc._create_mmc_trusted("user", "signature")
        reply = client.post("/api/anpr/mmc/binary", content=jpeg())  # the client waits 30 s at most
    body = reply.json()
    assert body["success"] and [p["plate_text"] for p in body["results"]] == ["AB123", "AB123"]
    assert body["mmc_error"] == "Request failed: Request timed out"
    assert isinstance(body["detection_id"], int)


def fresh_counters():
    server.state.error_count = 0
    server.state.log_queue.clear()


def test_missing_image_is_refused_before_the_handler(client):
    for path, request_args in [
        ("/api/anpr", {"data": {"region": "eu"}}),
        ("/api/anpr/mmc", {"files": {"other": ("a.jpg", b"x")}}),
        ("/api/anpr/base64", {"json": {"region": "eu"}}),
        ("/api/anpr/mmc/base64", {"json": {"image": 5}}),
        ("/api/anpr/batch", {"data": {"region": "eu"}}),
        ("/api/anpr/mmc/batch", {"files": {"image": ("a.jpg", b"x")}}),
    ]:
        reply = client.post(path, **request_args)
        assert reply.status_code == 422, (path, reply.text)
    assert server.state.error_count == 0 and error_lines() == []


def test_url_routes_without_url(client):
    for path in ["/api/anpr/url", "/api/anpr/mmc/url"]:
        for body in [{}, {"url": None}, {"url": ""}, {"url": 0}, {"region": "eu"}]:
            reply = client.post(path, json=body)
            assert (reply.status_code, reply.json()) == (400, {"detail": "Missing 'url' field"}), (path, body)
    assert server.state.error_count == 0 and error_lines() == []


def test_models_not_loaded(client, images):
    server.state.ocr = None
    for path, kind, _ in SINGLE:
        reply = send(client, path, kind, jpeg())
        assert reply.status_code == 503, path
        assert reply.json()["detail"].startswith("Models not loaded.")
    assert server.state.error_count == 0 and error_lines() == []


def test_undecodable_image_is_a_failed_recognition(client, images):
    images.routes["/plate.jpg"].body = b""
    for path, kind, vehicle in SINGLE:
        fresh_counters()
        reply = send(client, path, kind, b"")
        assert reply.status_code == 200, path
        body = reply.json()
        assert (body["success"], body["results"], body["processing_sec"]) == (False, [], 0)
        assert set(body) == {"success", "timestamp", "results", "processing_sec", "detector_sec", "ocr_sec", "error"}
        prefix = ("ANPR+MMC" if vehicle else "ANPR") + {"file": "", "base64": " base64", "binary": " binary",
                                                        "url": " URL"}[kind] + " error: "
        assert server.state.error_count == 1, path
        assert error_lines() == [prefix + body["error"]]


def test_region_of_a_request_stays_with_the_reader(client, generated):
    reader = generated[1]
    image = jpeg()
    assert send(client, "/api/anpr", "file", image, region="kor").json()["success"]
    assert reader.current_region == "korea"
    assert send(client, "/api/anpr/binary", "binary", image).json()["success"]
    assert reader.current_region == "korea"
    with pytest.warns(UserWarning, match="Falling back to 'univ'"):
        reply = send(client, "/api/anpr/base64", "base64", image, region="eu")
    assert reply.json()["success"] and reader.current_region == "univ"  # the model lacks "eu"


@pytest.mark.parametrize("failing", ["update_image_paths", "add_alert"])
def test_a_recognition_whose_later_write_fails_is_answered_with_its_stored_row(client, failing):
    client.post("/api/watchlist", json={"plate": "AB123", "label": "Stolen"})
    db = server.state.db
    server.state.db = Busy(db, failing)
    try:
        body = send(client, "/api/anpr/binary", "binary", jpeg()).json()
    finally:
        server.state.db = db
    assert (body["success"], body.get("error")) == (True, None)
    assert [row["id"] for row in client.get("/api/history").json()] == [body["detection_id"]]


def test_without_history_the_reply_has_no_detection_id(client):
    server.state.db = None
    body = send(client, "/api/anpr/binary", "binary", jpeg()).json()
    assert body["success"] and "detection_id" not in body


def test_pretty_replies_are_indented(client):
    reply = client.post("/api/anpr/binary", content=b"", params={"pretty": "true"})
    assert reply.text.startswith('{\n  "success": false,')


def test_recognitions_run_on_the_current_worker_pool(client, monkeypatch):
    submitted = []
    pool = server.executor

    class CountingPool:
        def submit(self, fn, *args):
            submitted.append(args[1:])
            return pool.submit(fn, *args)

        def __getattr__(self, name):
            return getattr(pool, name)

    monkeypatch.setattr(server, "executor", CountingPool())
    body, content_type = form(("images", "a.jpg", jpeg()), ("region", None, b"kor"))
    assert client.post("/api/anpr/batch", content=body, headers={"content-type": content_type}).status_code == 200
    assert submitted == [("127.0.0.1", "kor", 0)]

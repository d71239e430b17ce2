"""Vehicle-attribute replies with values of the wrong types on the recognition routes: the values
are not taken over, the recognition is stored once and answered as stored, and every reader of the
history serves the row."""

import base64
import json
from pathlib import Path

import numpy as np
import pytest

import vantrel_anpr
import vantrel_anpr.vantrel_anpr_server_app as server
from recognition_helpers import jpeg
from support.cloud_service import ENDPOINT_PATH, CloudService
from support.fake_llama_server import install_program
from support.http_double import Reply, long_reply

READERS = ["/api/history", "/api/history/search?q=AB", "/api/history/export/csv", "/api/history/export/json",
           "/api/alerts", "/api/stats", "/api/stats/chart"]

ROUTES = [("/api/anpr/mmc", "file"), ("/api/anpr/mmc/base64", "base64"), ("/api/anpr/mmc/binary", "binary"),
          ("/api/anpr/mmc/batch", "batch")]


def send(client, path, kind):
    image = jpeg()
    if kind == "file":
        return client.post(path, files={"image": ("car.jpg", image)})
    if kind == "base64":
        return client.post(path, json={"image": base64.b64encode(image).decode()})
    if kind == "binary":
        return client.post(path, content=image)
    return client.post(path, files=[("images", ("a.jpg", image))])


def answers(client, path, kind):
    """The recognition record(s) of one request."""
    reply = send(client, path, kind)
    assert reply.status_code == 200, reply.text
    body = reply.json()
    return body["results"] if kind == "batch" else [body]


def assert_readers_serve(client, detection_ids):
    for path in READERS + [f"/api/history/{i}" for i in detection_ids]:
        reply = client.get(path)
        assert reply.status_code == 200, (path, reply.text)
    rows = client.get("/api/history").json()
    assert sorted(row["id"] for row in rows) == sorted(detection_ids)  # one row per answered recognition
    assert all(row["plates"] == ["AB123", "AB123"] for row in rows)
    alerts = client.get("/api/alerts").json()
    assert sorted(a["detection_id"] for a in alerts) == sorted(detection_ids * 2)


@pytest.fixture
def cloud(client, monkeypatch):
    from vantrel_anpr import vantrel_anpr_mmc as mmc

    with CloudService() as service:
        monkeypatch.setattr(mmc, "_MMC_URL", service.endpoint)
        server.state.mmc = mmc._create_mmc_trusted("user-1", "sig")
        client.post("/api/watchlist", json={"plate": "AB123", "label": "VIP"})
        yield service


CLOUD_REPLIES = [
    ({"results": [{"ocr": 12345}, {"ocr": None}, {"ltrb": "nonsense"}]},
     "TypeError: record 0 of the reply: 'ocr' is not a text"),
    ({"results": [{"mmc_make": {"name": "VW"}, "mmc_color": 5}]},
     "TypeError: record 0 of the reply: 'mmc_make' is not a text or null"),
    ({"results": [{"ltrb_conf": "x"}]}, "TypeError: record 0 of the reply: 'ltrb_conf' is not a number"),
    ({"results": [], "mmc_daily_limit": 100.5, "mmc_calls_today": 3},
     "TypeError: the usage figures of the reply are not whole numbers"),
    ({"results": [], "mmc_request_id": {"id": 7}}, "TypeError: 'mmc_request_id' of the reply is not a single value"),
]


@pytest.mark.parametrize("reply, error", CLOUD_REPLIES, ids=[e.split(": ", 1)[1] for _, e in CLOUD_REPLIES])
def test_cloud_values_the_row_cannot_hold_are_answered_as_stored(client, cloud, reply, error):
    cloud.answer(Reply.json(reply))
    ids = []
    for path, kind in ROUTES:
        for record in answers(client, path, kind):
            assert record["success"] is True, (path, record)
            assert isinstance(record["detection_id"], int)
            assert record["mmc_error"] == error
            assert [p["plate_text"] for p in record["results"]] == ["AB123", "AB123"]
            assert all(p[k] is None for p in record["results"] for k in p if k.startswith("mmc_"))
            ids.append(record["detection_id"])
    assert len(cloud.received("POST", ENDPOINT_PATH)) == len(ids)
    assert not server.state.mmc_quota_exhausted
    assert_readers_serve(client, ids)
    assert server.state.db.get_detection(ids[0])["mmc_data"]["meta"] == {"mmc_error": error}


# Top-level values that the design allows, as the cloud service sends them, and as the reply and
# the row hold them: (reply keys, what the recognition reply and the stored row carry).
CLOUD_VALUES = {
    "id a number": ({"mmc_request_id": 12345}, {"mmc_request_id": 12345}),
    "id a fraction": ({"mmc_request_id": 7.5}, {"mmc_request_id": 7.5}),
    "no daily limit": ({"mmc_request_id": "r-9", "mmc_daily_limit": None, "mmc_calls_today": 17},
                       {"mmc_request_id": "r-9", "mmc_daily_limit": None, "mmc_calls_today": 17}),
    "whole figures as floats": ({"mmc_daily_limit": 1000.0, "mmc_calls_today": 5.0},
                                {"mmc_daily_limit": 1000, "mmc_calls_today": 5}),
}


@pytest.mark.parametrize("keys, carried", CLOUD_VALUES.values(), ids=CLOUD_VALUES.keys())
def test_cloud_values_the_design_allows_are_answered_and_stored(client, cloud, keys, carried):
    cloud.answer(Reply.json({"results": [{"mmc_make": "VW", "mmc_make_conf": 0.5}] * 2, **keys}))
    ids = []
    for path, kind in ROUTES:
        for record in answers(client, path, kind):
            assert record["success"] is True and record.get("mmc_error") is None, (path, record)
            assert {k: record.get(k) for k in carried} == carried
            assert all(type(record.get(k)) is type(v) for k, v in carried.items())
            assert [p["mmc_make"] for p in record["results"]] == ["VW", "VW"]
            ids.append(record["detection_id"])
    assert_readers_serve(client, ids)
    stored = server.state.db.get_detection(ids[0])["mmc_data"]
    assert {k: stored["meta"].get(k) for k in carried} == carried
    assert [p["mmc_make"] for p in stored["per_plate"]] == ["VW", "VW"]
    assert not server.state.mmc_quota_exhausted


class NumpyVehicle:
    """A client written in Python whose numbers are numpy scalars."""

    def enrich(self, image, plates):
        record = {"mmc_make": "VW", "mmc_make_conf": np.float32(0.5), "mmc_model": "Golf",
                  "mmc_model_conf": np.float64(0.25), "mmc_color": "red", "mmc_color_conf": np.float16(0.75),
                  "mmc_type": "car", "mmc_type_conf": np.int64(1), "mmc_plate": "AB123",
                  "mmc_plate_conf": np.float32(0.5), "mmc_plate_nation": "D", "mmc_plate_nation_conf": np.float64(1.0),
                  "mmc_vehicle_side": "front", "mmc_vehicle_side_conf": np.float32(0.125)}
        return {"results": [dict(record) for _ in plates], "mmc_model_sec": np.float32(0.5),
                "mmc_request_sec": np.float64(0.75), "mmc_daily_limit": np.int64(100),
                "mmc_calls_today": np.int32(3), "mmc_request_id": np.int64(42)}


def test_numpy_numbers_of_a_python_client_are_answered_and_stored(client):
    server.state.mmc = NumpyVehicle()
    client.post("/api/watchlist", json={"plate": "AB123", "label": "VIP"})
    ids = []
    for path, kind in ROUTES:
        for record in answers(client, path, kind):
            assert record["success"] is True and record.get("mmc_error") is None, (path, record)
            assert (record["mmc_model_sec"], record["mmc_request_sec"]) == (0.5, 0.75)
            assert (record["mmc_daily_limit"], record["mmc_calls_today"], record["mmc_request_id"]) == (100, 3, 42)
            plate = record["results"][0]
            assert (plate["mmc_make_conf"], plate["mmc_color_conf"], plate["mmc_type_conf"]) == (0.5, 0.75, 1)
            assert plate["mmc_vehicle_side_conf"] == 0.125
            ids.append(record["detection_id"])
    assert_readers_serve(client, ids)
    stored = server.state.db.get_detection(ids[0])["mmc_data"]
    assert stored["meta"]["mmc_request_id"] == 42 and stored["per_plate"][0]["mmc_model_conf"] == 0.25
    assert (server.state.mmc_daily_limit, server.state.mmc_calls_today) == (100, 3)


def test_on_device_values_of_the_wrong_types_are_stored_as_texts(client, tmp_path, monkeypatch):
    from vantrel_anpr import vantrel_anpr_mmc_local as local

    replies = tmp_path / "replies.json"
    replies.write_text(json.dumps([{"content": json.dumps(
        {"make": {"name": "VW"}, "color": 5, "plate": 12345, "make_conf": "high", "ocr": None, "ltrb": "x"})}]))
    monkeypatch.setenv("FAKE_LLAMA_REPLIES", str(replies))
    model = tmp_path / "m.gguf"
    model.write_bytes(b"gguf")
    client.post("/api/watchlist", json={"plate": "AB123", "label": "VIP"})
    ids = []
    with local.vt_anpr_mmc_local(model_path=str(model), mmproj_path=str(model),
                                 server_bin=str(install_program(tmp_path / "bin"))) as vehicle:
        server.state.mmc = vehicle
        for path, kind in ROUTES:
            for record in answers(client, path, kind):
                assert record["success"] is True and record.get("mmc_error") is None, (path, record)
                plate = record["results"][0]
                assert (plate["mmc_make"], plate["mmc_color"], plate["mmc_plate"]) == ("{'name': 'VW'}", "5", "12345")
                assert plate["mmc_make_conf"] == 0.0
                ids.append(record["detection_id"])
        server.state.mmc = None
    assert_readers_serve(client, ids)


BOUND = 4 * 1024 * 1024


# Long replies of the service: (length of the filler, what comes before and after it, the start of
# the recognition's mmc_error): one past the bound, sent as a stream, and one under it that is no JSON.
LONG_REPLIES = {
    "past the bound": (64 * 1024 * 1024, b'{"results": [], "mmc_request_id": "r-1", "pad": "', b'"}',
                       f"Request failed: Reply larger than {BOUND} bytes"),
    "long and no JSON": (3 * 1024 * 1024, b'{"results": "', b"",
                         "Request failed: [json.exception.parse_error.101] parse error"),
}


@pytest.mark.parametrize("size, head, tail, start", LONG_REPLIES.values(), ids=LONG_REPLIES.keys())
def test_a_long_reply_is_answered_and_stored_with_a_short_error(client, monkeypatch, size, head, tail, start):
    from vantrel_anpr import vantrel_anpr_mmc as mmc

    client.post("/api/watchlist", json={"plate": "AB123", "label": "VIP"})
    with long_reply(size, head=head, tail=tail) as service:
        monkeypatch.setattr(mmc, "_MMC_URL", service.url + "/v1/mmc/anpr")
        server.state.mmc = mmc._create_mmc_trusted("user-1", "sig")
        records = answers(client, "/api/anpr/mmc", "file") + answers(client, "/api/anpr/mmc/batch", "batch")
    assert service.sent < 32 * 1024 * 1024
    for record in records:
        assert record["success"] is True
        assert record["mmc_error"].startswith(start) and len(record["mmc_error"]) <= 400, record["mmc_error"][:400]
        assert [p["plate_text"] for p in record["results"]] == ["AB123", "AB123"]
        stored = server.state.db.get_detection(record["detection_id"])
        assert stored["mmc_data"]["meta"] == {"mmc_error": record["mmc_error"]}
    assert_readers_serve(client, [r["detection_id"] for r in records])


class UnstorableVehicle:
    """A client whose records carry an attribute that has no JSON form."""

    def enrich(self, image, plates):
        return {"results": [{"mmc_make": "VW", "mmc_shape": object()} for _ in plates], "mmc_request_sec": 1.0}


def numeric_plate_text(monkeypatch):
    real = vantrel_anpr.vantrel_anpr_from_cv2

    def pipeline(*args):
        out = real(*args)
        out["results"][1]["ocr"] = 12345
        return out

    monkeypatch.setattr(vantrel_anpr, "vantrel_anpr_from_cv2", pipeline)


def unstorable_attribute(monkeypatch):
    server.state.mmc = UnstorableVehicle()


@pytest.mark.parametrize("breaker, error", [(numeric_plate_text, "plate_text"),
                                            (unstorable_attribute, "Object of type object is not JSON serializable")])
def test_a_result_that_cannot_be_answered_or_stored_stores_nothing(client, monkeypatch, breaker, error):
    """Whatever gives the recognition a value that its reply or its row cannot hold, the failure
    comes before the row, the pictures and the alerts."""
    breaker(monkeypatch)
    client.post("/api/watchlist", json={"plate": "AB123", "label": "VIP"})
    for path, kind in ROUTES[:3]:
        body = send(client, path, kind).json()
        assert body["success"] is False and "detection_id" not in body, path
        assert error in body["error"]
    assert client.get("/api/history").json() == []
    assert client.get("/api/alerts").json() == []
    images = Path(server.state.results_dir) / "images"
    assert not images.exists() or list(images.iterdir()) == []
    assert server.state.request_count == 0

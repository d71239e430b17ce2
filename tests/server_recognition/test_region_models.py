"""GET /api/regions, GET and PUT /api/region, PUT /api/models."""

import threading
import time

import pytest

import vantrel_anpr.vantrel_anpr_server_app as server
from recognition_helpers import jpeg
from support.server_app import log_messages
from vantrel_anpr.vantrel_anpr_r_v16 import REGION_MAPPING

GROUPS = ["univ", "euplus", "eu", "exussr", "asia", "africa", "oceania", "na", "korea", "china", "japan"]


def test_regions_without_a_reader(client):
    server.state.ocr = None
    body = client.get("/api/regions").json()
    assert list(body) == ["internal_groups", "model_regions", "country_codes"]
    assert (body["internal_groups"], body["model_regions"]) == (GROUPS, [])
    assert list(body["country_codes"].items()) == list(REGION_MAPPING.items())
    assert client.get("/api/region").json() == {"default_region": "univ", "active_region": "univ"}


def test_regions_of_the_loaded_reader(client):
    assert client.get("/api/regions").json()["model_regions"] == ["euplus", "korea", "univ"]


def test_a_reader_without_a_region_table(client):
    class Reader:
        current_region = ""

        @property
        def available_regions(self):
            raise AttributeError("no national mappings")

    server.state.ocr = Reader()
    server.state.default_region = "eu"
    assert client.get("/api/regions").json()["model_regions"] == []
    assert client.get("/api/region").json() == {"default_region": "eu", "active_region": "eu"}


def test_region_table_that_cannot_be_loaded(client, monkeypatch):
    import vantrel_anpr.vantrel_anpr_r_v16 as reader_module
    monkeypatch.delattr(reader_module, "REGION_MAPPING")
    assert client.get("/api/regions").json()["country_codes"] == {}


def test_set_region(client, generated):
    reply = client.put("/api/region", json={"region": "kor"})
    assert reply.json() == {"success": True, "previous_region": "univ", "current_region": "korea"}
    assert generated[1].current_region == "korea"
    assert client.get("/api/region").json() == {"default_region": "korea", "active_region": "korea"}
    assert "Default region changed: univ -> korea" in log_messages()
    # A region the model lacks: the reader falls back to "univ", and so does the reply.
    with pytest.warns(UserWarning, match="Falling back to 'univ'"):
        reply = client.put("/api/region", json={"region": "japan"})
    assert reply.json() == {"success": True, "previous_region": "korea", "current_region": "univ"}
    assert log_messages()[-1] == "Default region changed: korea -> univ"


def test_set_region_refusals(client):
    for body in [{}, {"region": None}, {"region": ""}, {"region": 0}, {"region": False}]:
        reply = client.put("/api/region", json=body)
        assert (reply.status_code, reply.json()) == (400, {"detail": "Missing 'region' field"}), body
    assert client.put("/api/region", content=b"[1]").status_code == 500
    server.state.ocr = None
    reply = client.put("/api/region", json={"region": "eu"})
    assert (reply.status_code, reply.json()) == (503, {"detail": "OCR model not loaded."})


@pytest.mark.parametrize(("body", "reason"), [
    (b'{"region": "\\ud800Z9"}', "character '\\ud800' in position 0"),
    (b'{"region": "kor\\udc00\\ud800"}', "characters in position 3-4"),
    (b'{"region": "\xed\xa0\x80"}', "character '\\ud800' in position 0")])
def test_set_region_refuses_a_lone_surrogate_with_the_reason(client, generated, body, reason):
    logged = list(log_messages())
    reply = client.put("/api/region", content=body, headers={"content-type": "application/json"})
    detail = f"'utf-8' codec can't encode {reason}: surrogates not allowed"
    assert (reply.status_code, reply.json()) == (400, {"detail": detail})
    assert client.get("/api/region").json() == {"default_region": "univ", "active_region": "univ"}
    assert generated[1].current_region == "univ" and log_messages() == logged


def test_set_region_failure_of_the_reader(client):
    class Reader:
        current_region = "univ"

        def set_region(self, region):
            raise ValueError(f"Invalid region: {region}. Valid: eu, kor")

    server.state.ocr = Reader()
    reply = client.put("/api/region", json={"region": 7})
    assert (reply.status_code, reply.json()) == (400, {"detail": "Failed to set region '7': Invalid region: 7. "
                                                                 "Valid: eu, kor"})
    assert server.state.default_region == "univ"


def held_back_reader(lock, switch_done, within=30):
    """A reader that arrives at the region lock and has to wait, or None when none did before
    `switch_done()` or `within` seconds. While the lock is held shared, a new reader waits only
    behind a switch that waits for it; readers are sent one after another until one waits."""
    deadline = time.monotonic() + within
    grace = 0.01
    while time.monotonic() < deadline and not switch_done():
        arrived, inside = threading.Event(), threading.Event()

        def read():
            arrived.set()
            lock.acquire_shared()
            inside.set()
            lock.release_shared()

        reader = threading.Thread(target=read)
        reader.start()
        assert arrived.wait(30)
        if not inside.wait(grace):
            return reader
        reader.join(30)
        grace = min(grace * 2, 1.0)
    return None


def test_set_region_waits_for_recognitions_that_use_the_reader(client):
    # A recognition holds the region lock shared: the switch waits until it has finished.
    lock = server._ocr_cache_lock
    lock.acquire_shared()
    outcome = []
    switching = threading.Thread(target=lambda: outcome.append(client.put("/api/region", json={"region": "kor"})))
    try:
        switching.start()
        waiting = held_back_reader(lock, lambda: bool(outcome))
        assert waiting is not None and outcome == []
        assert client.get("/api/health").status_code == 200
    finally:
        lock.release_shared()
    switching.join(30)
    waiting.join(30)
    assert outcome[0].json()["current_region"] == "korea"


def test_change_models(client, config, front):
    client.put("/api/region", json={"region": "kor"})
    front.clear()
    reply = client.put("/api/models", json={"ocr_model": "int8"})
    assert reply.json() == {"success": True, "detector_model": "640p_fp32", "ocr_model": "int8"}
    assert front == [("detector", "640p_fp32"), ("reader", "int8")]  # both are built again
    assert config["models"]["ocr_model"] == "int8"
    # Every model load sets the default region back to the configuration's.
    assert client.get("/api/region").json() == {"default_region": "univ", "active_region": "univ"}
    assert "Reloading models: det=640p_fp32, ocr=int8..." in log_messages()
    assert client.post("/api/anpr/binary", content=jpeg()).json()["success"]


def test_change_models_with_a_name_that_no_model_has(client, config, front):
    front.clear()
    reply = client.put("/api/models", json={"detector_model": "no_such_model", "ocr_model": "int8"})
    assert (reply.status_code, reply.json()) == (500, {"detail": "Model reload failed -- reverted to previous models"})
    assert (config["models"]["detector_model"], config["models"]["ocr_model"]) == ("640p_fp32", "fp32")
    assert front == [("detector", "no_such_model"), ("detector", "640p_fp32"), ("reader", "fp32")]
    assert "Failed to load models: Invalid model: no_such_model" in log_messages()
    assert server.state.detector is not None and server.state.ocr is not None


def test_change_models_when_loading_raises(client, config, monkeypatch):
    calls = []

    def init_models(config):
        calls.append(dict(config["models"]))
        if len(calls) == 1:
            raise KeyError("region")
        return True

    monkeypatch.setattr(server, "init_models", init_models)
    reply = client.put("/api/models", json={"detector_model": "320p_fp32"})
    assert (reply.status_code, reply.json()) == (500, {"detail": "Model reload error: 'region'"})
    assert [c["detector_model"] for c in calls] == ["320p_fp32", "640p_fp32"]
    assert config["models"]["detector_model"] == "640p_fp32"


def test_change_models_refusals(client):
    for body in [{}, {"detector_model": ""}, {"detector_model": None, "ocr_model": ""}, {"other": "x"}]:
        reply = client.put("/api/models", json=body)
        assert (reply.status_code, reply.json()) == (400, {"detail": "Provide 'detector_model' and/or 'ocr_model'"})
    assert client.put("/api/models", content=b"not json").status_code == 500


def test_model_change_holds_up_no_other_request(client, monkeypatch):
    loading = threading.Event()
    go = threading.Event()
    real = server.init_models

    def slow_init(config):
        loading.set()
        go.wait(30)
        return real(config)

    monkeypatch.setattr(server, "init_models", slow_init)
    outcome = []
    changing = threading.Thread(target=lambda: outcome.append(client.put("/api/models", json={"ocr_model": "int8"})))
    changing.start()
    assert loading.wait(30)
    # Meanwhile the server has no models, and answers as such.
    assert client.get("/api/health").json()["models_loaded"] is False
    assert client.post("/api/anpr/binary", content=jpeg()).status_code == 503
    go.set()
    changing.join(30)
    assert outcome[0].json()["success"]

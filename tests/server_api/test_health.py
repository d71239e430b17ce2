"""GET /api/health: the ServerHealth reply."""

import pytest

import vantrel_anpr
import vantrel_anpr.vantrel_anpr_server_app as server
from support.server_app import StandInModel, served

KEYS = ["server_id", "status", "version", "sdk_version", "models_loaded", "uptime", "host", "port", "config_dir",
        "db_path", "started_by", "detector_version", "ocr_version", "backend_requested", "backend_active", "region",
        "requests_served", "errors", "threads", "mmc_available", "mmc_quota_exhausted", "mmc_calls_today",
        "mmc_daily_limit", "mmc_remaining"]


def health(client, **params):
    reply = client.get("/api/health", params=params)
    assert reply.status_code == 200, reply.text
    return reply.json()


def test_keys_in_order_and_values(client, home):
    reply = health(client)
    assert list(reply) == KEYS
    config_dir = str(home / ".vantrel")
    assert reply == {**reply, "server_id": "vantrel-anpr", "status": "ok", "version": "1.0.0", "sdk_version": "1.0.0",
                     "models_loaded": True, "host": "127.0.0.1", "port": 8000, "config_dir": config_dir,
                     "db_path": config_dir + "/server_history.db", "started_by": "unknown",
                     "detector_version": "v16", "ocr_version": "v16", "backend_requested": "cpu",
                     "backend_active": "cpu", "region": "univ", "requests_served": 0, "errors": 0, "threads": 4,
                     "mmc_available": False, "mmc_quota_exhausted": False, "mmc_calls_today": 0,
                     "mmc_daily_limit": 0, "mmc_remaining": 0}
    assert isinstance(reply["uptime"], float) and round(reply["uptime"], 2) == reply["uptime"]


def test_models_loaded_needs_both_models(client):
    server.state.ocr = None
    reply = health(client)
    assert (reply["models_loaded"], reply["status"], reply["backend_active"]) == (False, "degraded", "cpu")
    server.state.ocr = StandInModel()
    server.state.detector = None
    reply = health(client)
    assert (reply["models_loaded"], reply["status"], reply["backend_active"]) == (False, "degraded", None)


@pytest.mark.parametrize("limit, calls, remaining", [(100, 120, 0), (100, 37, 63), (0, 0, 0), (100, 100, 0)])
def test_remaining_quota(client, limit, calls, remaining):
    server.state.mmc_daily_limit = limit
    server.state.mmc_calls_today = calls
    reply = health(client)
    assert (reply["mmc_daily_limit"], reply["mmc_calls_today"], reply["mmc_remaining"]) == (limit, calls, remaining)


def test_counters_region_threads_and_started_by(config, models, monkeypatch):
    config["server"]["threads"] = 2
    monkeypatch.setenv("VANTREL_ANPR_STARTED_BY", "sdk-cli")
    with served(config) as client:
        server.state.request_count = 5
        server.state.error_count = 2
        server.state.default_region = "eup"
        server.state.mmc = object()
        reply = health(client)
    assert (reply["requests_served"], reply["errors"], reply["region"], reply["threads"]) == (5, 2, "eup", 2)
    assert (reply["started_by"], reply["mmc_available"]) == ("sdk-cli", True)


def test_sections_that_are_missing(config, home):
    del config["storage"]
    app = server.create_app(config)  # noqa: F841 (the reply reads the application that create_app made)
    del config["server"]  # the reply reads the live configuration; no start-up runs here
    reply = server._health_reply(False)
    assert (reply["host"], reply["port"]) == ("127.0.0.1", 8000)
    assert reply["db_path"] == str(home / ".vantrel" / "server_history.db")


def test_detailed_adds_the_monitors_check(config, models):
    config["health"] = {"enabled": True, "interval": 3600, "max_failures": 3}
    with served(config) as client:
        assert "health_check" not in health(client)
        assert "health_check" not in health(client, detailed="false")
        check = health(client, detailed="true")["health_check"]
    assert list(check) == ["model_loaded", "consecutive_failures", "uptime", "requests_served", "errors", "pid",
                           "memory_mb", "healthy"]
    assert check["model_loaded"] is True


def test_detailed_without_a_monitor(client):
    assert list(health(client, detailed="true")) == KEYS


def test_front_without_version(client, monkeypatch):
    monkeypatch.delattr(vantrel_anpr, "__version__")
    assert health(client)["sdk_version"] == "unknown"


def test_missing_models_section_is_a_server_error(client):
    del server.state.config["models"]
    assert client.get("/api/health").status_code == 500
    assert client.get("/api/health").text == "Internal Server Error"

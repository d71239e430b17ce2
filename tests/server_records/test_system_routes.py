"""Worker pool, on-demand health check and the masked configuration."""

import threading

import pytest

import vantrel_anpr.vantrel_anpr_server_app as server
from support.server_app import log_messages


def test_resize_with_jobs_queued(client):
    assert client.get("/api/threads").json() == {"threads": 4, "active": 0}
    release = threading.Event()
    old_pool = server.executor
    jobs = [old_pool.submit(release.wait, 30) for _ in range(6)]
    try:
        assert client.get("/api/threads").json() == {"threads": 4, "active": 2}  # 4 run, 2 wait
        assert client.put("/api/threads?count=8").json() == {"threads": 8, "previous": 4}
        assert server.executor is not old_pool
        assert client.get("/api/threads").json() == {"threads": 8, "active": 0}
        assert client.get("/api/health").json()["threads"] == 8
        assert client.get("/api/config").json()["server"]["threads"] == 8
        assert server.executor.submit(lambda: "new pool").result(10) == "new pool"
    finally:
        release.set()
    # The old pool finished everything it had been given.
    assert [job.result(10) for job in jobs] == [True] * 6
    assert client.put("/api/threads?count=2").json() == {"threads": 2, "previous": 8}
    assert [m for m in log_messages() if m.startswith("Thread pool resized: ")] == [
        "Thread pool resized: 4 -> 8", "Thread pool resized: 8 -> 2"]


@pytest.mark.parametrize("query, status", [("count=0", 400), ("count=33", 400), ("count=-1", 400), ("", 422),
                                           ("count=two", 422), ("count=1", 200), ("count=32", 200)])
def test_thread_count_bounds(client, query, status):
    reply = client.put(f"/api/threads?{query}")
    assert reply.status_code == status
    if status == 400:
        assert reply.json() == {"detail": "Thread count must be between 1 and 32"}
        assert client.get("/api/threads").json()["threads"] == 4


def test_health_check_with_and_without_the_monitor(client, config):
    reply = client.get("/api/health/check").json()
    assert list(reply) == ["healthy", "model_loaded", "uptime"]
    assert (reply["healthy"], reply["model_loaded"]) == (False, False)
    server.state.detector = object()  # the fall-back looks at the detector alone
    assert client.get("/api/health/check").json()["healthy"] is True
    server.health_monitor = monitor = server.HealthMonitor(config)
    reply = client.get("/api/health/check").json()
    assert list(reply) == ["model_loaded", "consecutive_failures", "uptime", "requests_served", "errors", "pid",
                           "memory_mb", "healthy"]
    assert reply["healthy"] is False and monitor.consecutive_failures == 0


def test_configuration_is_masked_at_any_depth(client, config):
    config["mmc"]["api_secret"] = "s3cret"
    config["mmc"]["API_KEY"] = "k"
    config["mmc"]["local"]["hf_token"] = "hf_abc"
    config["storage"]["backup"] = {"password": "pw", "targets": [{"url": "u", "Signature": "sig"}]}
    config["server"]["keep_alive"] = 5
    shown = client.get("/api/config").json()
    assert list(shown) == list(config)
    assert shown["mmc"]["api_secret"] == shown["mmc"]["API_KEY"] == shown["mmc"]["local"]["hf_token"] == "***"
    assert shown["storage"]["backup"] == {"password": "***", "targets": [{"url": "u", "Signature": "***"}]}
    assert shown["mmc"]["local"]["model_path"] == "" and shown["server"]["keep_alive"] == 5
    assert list(shown["mmc"]) == list(config["mmc"])
    assert config["mmc"]["api_secret"] == "s3cret"  # the live configuration is untouched

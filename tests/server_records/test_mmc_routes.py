"""Vehicle-attribute status and the back-end switch with its write-back to the configuration file."""

import os
import stat

import pytest
import yaml

import vantrel_anpr
import vantrel_anpr.vantrel_anpr_mmc as cloud_module
import vantrel_anpr.vantrel_anpr_server_app as server
from vantrel_anpr.vantrel_anpr_server_config import get_config_dir

USAGE = "Use /api/anpr/mmc endpoints for MMC enrichment, /api/anpr for local-only detection."


class Client:
    """A vehicle-attribute client stand-in."""

    def __init__(self, *args, **kwargs):
        self.server_url = "http://127.0.0.1:8091"
        self.closed = 0

    def close(self):
        self.closed += 1


@pytest.fixture
def usage_queries(monkeypatch):
    calls = []
    monkeypatch.setattr(server, "_query_mmc_usage", lambda: calls.append(1) or {})
    return calls


def test_local_status_makes_no_usage_query(client, usage_queries):
    server.state.mmc_backend = "local"
    assert client.get("/api/mmc/status").json() == {
        "available": False, "backend": "local", "usage": USAGE, "local_server_url": "", "local_model": "qwen3-vl-2b"}
    server.state.mmc = Client()
    assert client.get("/api/mmc/status").json()["local_server_url"] == "http://127.0.0.1:8091"
    assert usage_queries == []


def test_cloud_status_with_the_quota_used_up(client, usage_queries):
    server.state.mmc = Client()
    server.state.mmc_calls_today, server.state.mmc_daily_limit = 120, 100
    reply = client.get("/api/mmc/status").json()
    assert reply == {"available": True, "backend": "cloud", "usage": USAGE, "quota_exhausted": False,
                     "mmc_calls_today": 120, "mmc_daily_limit": 100, "mmc_remaining": 0}
    server.state.mmc_quota_exhausted = True
    reply = client.get("/api/mmc/status").json()
    assert reply["quota_exhausted"] is True and reply["message"] == "MMC daily quota exhausted. Quota resets daily."
    assert len(usage_queries) == 2


@pytest.fixture
def started_with(config, home, monkeypatch):
    """A configuration file the server was started with, and an environment-only secret."""
    path = home / "custom.yaml"
    path.write_text("server:\n  port: 9001\nmmc:\n  backend: cloud\n  enabled: false\n")
    monkeypatch.setenv("ANPR_MMC_SECRET", "from-environment")
    config["mmc"]["api_secret"] = "from-environment"
    return path


@pytest.fixture
def switchable(client, started_with, monkeypatch):
    client.app.config_path = str(started_with)
    monkeypatch.setattr(cloud_module, "_create_mmc_trusted", lambda *a, **k: Client())
    monkeypatch.setattr(vantrel_anpr, "vt_anpr_mmc_local", Client)
    return client


def test_switch_writes_the_file_the_server_was_started_with(switchable, started_with):
    client = switchable
    client.put("/api/threads?count=7")  # kept in memory only
    reply = client.put("/api/mmc/backend", json={"backend": "LOCAL"})
    assert reply.json() == {"success": True, "backend": "local", "available": True}
    assert server.state.config["mmc"]["backend"] == "local" and server.state.config["mmc"]["enabled"] is True
    written = yaml.safe_load(started_with.read_text())
    assert written["mmc"]["backend"] == "local" and written["mmc"]["enabled"] is True
    assert written["server"] == {"host": "127.0.0.1", "port": 9001, "threads": 4}
    assert "from-environment" not in started_with.read_text() and written["mmc"]["api_secret"] == ""
    assert stat.S_IMODE(os.stat(started_with).st_mode) == 0o600
    assert not (get_config_dir() / "server_config.yaml").exists()
    # The same back end again rebuilds the client all the same.
    first = server.state.mmc
    assert client.put("/api/mmc/backend", json={"backend": "local"}).json()["success"] is True
    assert first.closed == 1 and server.state.mmc is not first


def test_switch_without_a_started_with_file_writes_the_default_file(client, monkeypatch):
    monkeypatch.setattr(cloud_module, "_create_mmc_trusted", lambda *a, **k: Client())
    assert client.put("/api/mmc/backend", json={"backend": "cloud"}).json()["success"] is True
    written = yaml.safe_load((get_config_dir() / "server_config.yaml").read_text())
    assert (written["mmc"]["backend"], written["mmc"]["enabled"]) == ("cloud", True)


def test_failed_switch_leaves_the_file_untouched(switchable, started_with, monkeypatch):
    before = started_with.read_bytes()
    monkeypatch.setattr(vantrel_anpr, "vt_anpr_mmc_local", None)
    reply = switchable.put("/api/mmc/backend", json={"backend": "local"})
    assert reply.json() == {"success": False, "backend": "local", "available": False}
    assert started_with.read_bytes() == before
    assert switchable.get("/api/mmc/status").json()["backend"] == "local"


def test_unreadable_file_is_not_replaced(switchable, started_with):
    started_with.write_text("mmc: [unclosed\n")
    reply = switchable.put("/api/mmc/backend", json={"backend": "cloud"})
    assert reply.json()["success"] is True
    assert started_with.read_text() == "mmc: [unclosed\n"
    assert any(m.startswith("MMC backend not saved to the configuration file: ")
               for m in (e["message"] for e in server.state.log_queue))


@pytest.mark.parametrize("body", [{"backend": "cloud "}, {}, {"backend": None}, {"backend": 1}, {"backend": "gpu"}])
def test_other_words_are_refused_before_anything_changes(switchable, started_with, body):
    before = started_with.read_bytes()
    reply = switchable.put("/api/mmc/backend", json=body)
    assert (reply.status_code, reply.json()) == (400, {"detail": "backend must be 'cloud' or 'local'"})
    assert server.state.config["mmc"]["enabled"] is False and started_with.read_bytes() == before

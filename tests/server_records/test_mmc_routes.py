"""Vehicle-attribute status and the back-end switch with its write-back to the configuration file."""

import json
import os
import stat

import pytest
import yaml

import vantrel_anpr
import vantrel_anpr.vantrel_anpr_mmc as cloud_module
import vantrel_anpr.vantrel_anpr_server_app as server
from support.as_nobody import NOBODY, WRITES, lay_out, link_of, needs_root, run_as_nobody, shared_folder
from support.as_nobody import reachable  # noqa: F401 (fixture)
from support.owned_files import owner_and_mode
from support.server_app import log_messages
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


NOT_SAVED = "MMC backend not saved to the configuration file: "


@needs_root
@pytest.mark.parametrize("exists", [True, False], ids=["file", "dangling link"])
def test_switch_does_not_follow_another_users_link_in_a_shared_folder(client, tmp_path, monkeypatch, exists):
    target = tmp_path / "etc" / "root.yaml"
    target.parent.mkdir()
    if exists:
        target.write_text("server:\n  port: 9001\n")
        os.chmod(target, 0o644)
    link = link_of(NOBODY, target, shared_folder(tmp_path / "tmp") / "server_config.yaml")
    client.app.config_path = str(link)
    monkeypatch.setattr(cloud_module, "_create_mmc_trusted", lambda *a, **k: Client())
    assert client.put("/api/mmc/backend", json={"backend": "cloud"}).json()["success"] is True
    (message,) = [m for m in log_messages() if m.startswith(NOT_SAVED)]
    assert f"Permission denied: '{link}'" in message  # whether the link is refused for reading or writing
    assert [p.name for p in target.parent.iterdir()] == (["root.yaml"] if exists else [])
    if exists:
        assert target.read_text() == "server:\n  port: 9001\n" and owner_and_mode(target) == (0, 0, 0o644)


# The server is started as root, then the process (every thread of it) goes on as nobody.
SERVE_THEN_SWITCH = ("""
import contextlib, encodings.idna, json, types
import vantrel_anpr.vantrel_anpr_mmc as cloud_module
import vantrel_anpr.vantrel_anpr_server_app as server
from support.server_app import quiet_config, served
cloud_module._create_mmc_trusted = lambda *args, **kwargs: types.SimpleNamespace(close=lambda: None)
serving = contextlib.ExitStack()
http = serving.enter_context(served(quiet_config()))
http.app.config_path = {path!r}
""", """
reply = http.put("/api/mmc/backend", json={"backend": "cloud"}).json()
serving.close()
print(json.dumps({"reply": reply, "log": [entry["message"] for entry in server.state.log_queue]}))
""")


@needs_root
@pytest.mark.parametrize("name", WRITES)
def test_switch_by_a_server_of_nobodys_saves_what_opening_for_writing_allows(reachable, name):
    write = WRITES[name]
    path = reachable / "shared" / "server_config.yaml"
    file = lay_out(write, path, "server:\n  port: 9001\n")
    (home := reachable / "home").mkdir()
    before, code = SERVE_THEN_SWITCH
    done = run_as_nobody(code, before.format(path=str(path)), HOME=str(home),
                         VANTREL_MODEL_SERVER_URL="http://127.0.0.1:9")
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout.splitlines()[-1])
    assert outcome["reply"]["success"] is True
    not_saved = [m for m in outcome["log"] if m.startswith(NOT_SAVED)]
    if write.after is None:
        assert not_saved == [f"{NOT_SAVED}[Errno 13] Permission denied: '{path}'"]
        assert file.read_text() == "server:\n  port: 9001\n" and owner_and_mode(file) == write.file
    else:
        assert not_saved == []
        written = yaml.safe_load(file.read_text())
        assert (written["mmc"]["backend"], written["server"]["port"]) == ("cloud", 9001)
        assert owner_and_mode(file) == write.after
    assert [p.name for p in file.parent.iterdir()] == ["server_config.yaml"]

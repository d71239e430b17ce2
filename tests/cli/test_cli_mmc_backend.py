"""`vt-anpr mmc-backend`: the back end in the configuration file and the live switch of a running
server (a recording stand-in)."""

import json
import os
import stat
import types

import pytest
import yaml

from support.as_nobody import NOBODY, WRITES, lay_out, link_of, needs_root, run_as_nobody, shared_folder
from support.as_nobody import reachable  # noqa: F401 (fixture)
from support.http_double import Reply
from support.owned_files import OTHER_OWNER, foreign_file, owner_and_mode
from support.ports import free_port

SHOW = "\nCurrent MMC backend: {}\nSwitch with: vt-anpr mmc-backend <cloud|local>\n"
SET = "\n✅ MMC backend set to '{}' in server_config.yaml (was '{}').\n"


@pytest.fixture
def config_file(home):
    folder = home / ".vantrel"
    folder.mkdir()
    return folder / "server_config.yaml"


def switch(run, api, *args):
    status, out, err, _ = run("mmc-backend", *args, "--port", str(api.port))
    assert (status, err) == (0, "")
    return out


@pytest.mark.parametrize("content, shown", [
    (None, "cloud"),
    ("mmc:\n  backend: Local\n", "Local"),     # as stored, not lower-cased
    ("server:\n  port: 9001\n", "cloud"),
])
def test_show(run, api, config_file, content, shown):
    if content is not None:
        config_file.write_text(content)
    assert switch(run, api) == SHOW.format(shown)
    assert api.requests == []
    assert config_file.exists() == (content is not None)
    if content is not None:
        assert config_file.read_text() == content


def test_set_writes_the_file_without_environment_values_and_switches(run, api, config_file, monkeypatch):
    config_file.write_text("models:\n  region: kr\nmmc:\n  enabled: false\n")
    monkeypatch.setenv("ANPR_MMC_SECRET", "from-the-environment")
    monkeypatch.setenv("ANPR_REGION", "na")
    api.routes["/api/mmc/backend"] = Reply.json({"success": True, "backend": "local", "available": True})
    assert switch(run, api, "local") == (SET.format("local", "cloud")
                                         + "   ↻ Live server switched to 'local' (no restart needed).\n")
    written = yaml.safe_load(config_file.read_text())
    assert (written["mmc"]["backend"], written["mmc"]["enabled"]) == ("local", True)
    assert written["models"]["region"] == "kr"
    assert "from-the-environment" not in config_file.read_text()
    assert stat.S_IMODE(os.stat(config_file).st_mode) == 0o600
    (request,) = api.requests
    assert (request.method, request.path, request.headers["content-type"]) == ("PUT", "/api/mmc/backend",
                                                                               "application/json")
    assert json.loads(request.body) == {"backend": "local"}


@pytest.mark.parametrize("reply, line", [
    (Reply.json({"success": True}), "   ↻ Live server switched to 'cloud' (no restart needed).\n"),
    (Reply.json({"success": False, "backend": "cloud", "available": False}),
     "   ⚠️  Live switch reported failure; check server logs.\n"),
    (Reply.json({"detail": "Not Found"}, status=404),
     "   ⚠️  Live switch not confirmed (HTTP 404: Not Found); check server logs.\n"),
    (Reply.json({"detail": "backend must be 'cloud' or 'local'"}, status=400),
     "   ⚠️  Live switch not confirmed (HTTP 400: Bad Request); check server logs.\n"),
    (Reply(200, b"<html>"), "   (No running server on 127.0.0.1:{port} — change applies on next "
                            "`vt-anpr server start`.)\n"),
])
def test_live_switch_outcomes(run, api, config_file, reply, line):
    config_file.write_text("mmc:\n  backend: cloud\n")  # the same back end is written again all the same
    api.routes["/api/mmc/backend"] = reply
    assert switch(run, api, "cloud") == SET.format("cloud", "cloud") + line.format(port=api.port)
    assert yaml.safe_load(config_file.read_text())["mmc"]["enabled"] is True
    assert len(api.received("PUT", "/api/mmc/backend")) == 1


def test_live_switch_time_out_is_not_confirmed(run, api, cli, config_file, monkeypatch):
    monkeypatch.setattr(cli, "_LIVE_SWITCH_TIMEOUT", 0.5)
    api.routes["/api/mmc/backend"] = Reply.json({"success": True}, status=200)
    api.routes["/api/mmc/backend"].delay = 3
    assert switch(run, api, "local").endswith(
        "   ⚠️  Live switch not confirmed (Read timed out); check server logs.\n")


def test_no_server(run, config_file):
    port = free_port()
    assert run("mmc-backend", "local", "--host", "127.0.0.1", "--port", str(port))[:2] == (
        0, SET.format("local", "cloud")
        + f"   (No running server on 127.0.0.1:{port} — change applies on next `vt-anpr server start`.)\n")
    assert yaml.safe_load(config_file.read_text())["mmc"]["backend"] == "local"


@pytest.mark.parametrize("content", [b"mmc: [unclosed\n", b"- a list\n", b"mmc:\n  backend: \xff\n"])
def test_unreadable_file_is_refused(run, api, config_file, content):
    config_file.write_bytes(content)
    out = switch(run, api, "local")
    assert out.startswith(f"Warning: Could not load {config_file}: ")  # the configuration module's own line
    assert f"\n\n✗ Not changed: {config_file} could not be read (" in out
    assert out.endswith(").\n   Fix or remove that file, then run: vt-anpr mmc-backend local\n")
    assert config_file.read_bytes() == content
    assert api.requests == []


def test_other_words_are_refused_and_case_is_folded(cli, capsys, config_file, api):
    cli.cmd_mmc_backend(types.SimpleNamespace(backend="other", port=api.port))
    assert capsys.readouterr().out == "✗ backend must be 'cloud' or 'local'\n"
    assert not config_file.exists()
    api.routes["/api/mmc/backend"] = Reply.json({"success": True, "backend": "local"})
    cli.cmd_mmc_backend(types.SimpleNamespace(backend="LOCAL", port=api.port))
    assert capsys.readouterr().out.startswith(SET.format("local", "cloud"))
    assert json.loads(api.requests[0].body) == {"backend": "local"}


def test_set_writes_the_file_behind_a_link_and_keeps_its_owner_and_mode(run, api, config_file, tmp_path):
    target = foreign_file(tmp_path / "etc" / "anpr.yaml", "server:\n  port: 9001\n", 0o400)
    os.symlink(target, config_file)
    api.routes["/api/mmc/backend"] = Reply.json({"success": True, "backend": "local"})
    assert switch(run, api, "local").startswith(SET.format("local", "cloud"))
    assert config_file.is_symlink() and os.readlink(config_file) == str(target)
    written = yaml.safe_load(target.read_text())
    assert (written["mmc"]["backend"], written["server"]["port"]) == ("local", 9001)
    assert owner_and_mode(target) == (*OTHER_OWNER, 0o400)
    assert os.listdir(target.parent) == ["anpr.yaml"]


@needs_root
@pytest.mark.parametrize("exists", [True, False], ids=["file", "dangling link"])
def test_another_users_link_in_a_shared_folder_is_not_followed(run, api, config_file, tmp_path, exists):
    shared_folder(config_file.parent)
    target = tmp_path / "etc" / "root.yaml"
    target.parent.mkdir()
    if exists:
        target.write_text("server:\n  port: 9001\n")
        os.chmod(target, 0o644)
    link_of(NOBODY, target, config_file)
    out = run("mmc-backend", "local", "--port", str(api.port))[1]
    assert f"Permission denied: '{config_file}'" in out  # whether the link is refused for reading or writing
    assert [p.name for p in target.parent.iterdir()] == (["root.yaml"] if exists else [])
    if exists:
        assert target.read_text() == "server:\n  port: 9001\n" and owner_and_mode(target) == (0, 0, 0o644)
    assert api.requests == []


@needs_root
@pytest.mark.parametrize("name", WRITES)
def test_nobody_sets_what_opening_for_writing_allows(reachable, name):
    write = WRITES[name]
    home = reachable / "home"
    path = home / ".vantrel" / "server_config.yaml"
    file = lay_out(write, path, "server:\n  port: 9001\n")
    args = ["vt-anpr", "mmc-backend", "local", "--port", str(free_port())]
    done = run_as_nobody(f"import sys; sys.argv = {args!r}; vantrel_anpr.vantrel_anpr_cli.main()", HOME=str(home))
    if write.after is None:
        assert f"Permission denied: '{path}'" in done.stdout
        assert file.read_text() == "server:\n  port: 9001\n" and owner_and_mode(file) == write.file
    else:
        assert (done.returncode, done.stderr) == (0, "")
        assert done.stdout.startswith(SET.format("local", "cloud"))
        written = yaml.safe_load(file.read_text())
        assert (written["mmc"]["backend"], written["server"]["port"]) == ("local", 9001)
        assert owner_and_mode(file) == write.after
    assert [p.name for p in file.parent.iterdir()] == ["server_config.yaml"]

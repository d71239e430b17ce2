"""Detached starts through the stand-in launcher: the child, its log, the pid file and the wait."""

import re
import sys
from pathlib import Path

import pytest

from support.ports import free_port


@pytest.fixture
def paths(config_dir):
    class Paths:
        pid_file = config_dir / "server.pid"
        log = config_dir / "logs" / "server.log"
    return Paths


def cmdline(pid):
    return Path(f"/proc/{pid}/cmdline").read_bytes().decode().split("\0")[:-1]


def test_a_child_that_ends_at_once(daemon, launcher, paths, capsys):
    launcher.behave("exit")
    assert daemon._start_daemon("127.0.0.1", free_port(), "") is False
    assert capsys.readouterr().out == f"Error: Server failed to start. Check logs:\n  {paths.log}\n"
    assert not paths.pid_file.exists()
    [start] = launcher.starts()
    assert "--config" not in start["argv"]


def test_a_child_that_dies_while_loading(daemon, launcher, paths, capsys):
    launcher.behave("die", die_after=3)
    assert daemon._start_daemon("127.0.0.1", free_port()) is False
    [start] = launcher.starts()
    out = capsys.readouterr().out
    assert re.fullmatch(
        rf"Starting server \(PID: {start['pid']}\)\.\.\.\n  Loading models\.+\n"
        rf"Error: Server process died during startup\. Check logs:\n  {re.escape(str(paths.log))}\n", out)
    assert not paths.pid_file.exists()


@pytest.mark.parametrize("reply, tag", [
    ('{"mmc_available": null, "mmc_enabled": true}', " · MMC On"),
    ('{"mmc_available": false, "mmc_enabled": true}', ""),
    ('{"mmc_available": true}', " · MMC On"),
])
def test_a_child_that_becomes_ready(daemon, launcher, paths, capsys, monkeypatch, reply, tag):
    launcher.behave("ready", reply=reply)
    port = free_port()
    assert daemon._start_daemon("127.0.0.1", port) is True
    [start] = launcher.starts()
    pid = start["pid"]
    base = f"http://127.0.0.1:{port}"
    # A dot for each poll before the ready answer: none when the child was up within the settle time.
    out = capsys.readouterr().out
    shape = re.fullmatch(rf"Starting server \(PID: {pid}\)\.\.\.\n  Loading models\.*( done!.*)", out, re.S)
    assert shape, out
    assert shape[1] == (f" done!{tag}\n"
                        f"  Dashboard: {base}\n  API Docs:  {base}/docs\n  Logs:      {paths.log}\n")
    assert paths.pid_file.read_text() == str(pid)
    assert cmdline(pid) == [sys.executable, "-u", "-m", "vantrel_anpr.server", "--host", "127.0.0.1",
                            "--port", str(port)]
    assert start["sid"] == pid  # the child leads a session of its own
    assert start["started_by"] == "sdk-cli"
    assert start["threads"] is None
    assert "stand-in server ready" in paths.log.read_text()


def test_configuration_threads_and_starter_reach_the_child(daemon, launcher, paths, config_dir, monkeypatch):
    paths.log.parent.mkdir()
    paths.log.write_text("earlier run\n")
    config = config_dir / "custom.yaml"
    config.write_text("server:\n  threads: 2\n")
    monkeypatch.setenv("VANTREL_ANPR_STARTED_BY", "host-app")
    launcher.behave("ready", ready_after=3)
    assert daemon._start_daemon("127.0.0.1", free_port(), str(config), threads=7) is True
    [start] = launcher.starts()
    assert start["argv"][-2:] == ["--config", str(config)]
    assert (start["started_by"], start["threads"]) == ("host-app", "7")
    assert paths.log.read_text().startswith("earlier run\nPORT ")


@pytest.mark.parametrize("start", ["_start_daemon", "_start_daemon_raw"])
@pytest.mark.parametrize("gone", [False, True], ids=["there", "gone"])
def test_a_working_folder_is_the_childs_while_it_is_there(daemon, launcher, tmp_path, start, gone):
    """Once the folder has gone, the child starts in the caller's."""
    folder = tmp_path / "server's folder"
    folder.mkdir()
    if gone:
        folder.rmdir()
    assert getattr(daemon, start)("127.0.0.1", free_port(), working_dir=str(folder))
    [record] = launcher.starts()
    assert record["cwd"] == str(tmp_path if gone else folder)


def test_the_pid_file_names_the_process_that_serves(daemon, launcher, paths):
    launcher.behave("forked")
    port = free_port()
    assert daemon._start_daemon("127.0.0.1", port) is True
    child, server = launcher.starts()
    assert server["sid"] == child["pid"] != server["pid"]
    assert paths.pid_file.read_text() == str(server["pid"])
    assert daemon._find_pid_on_port(port) == server["pid"]


def test_a_taken_port_is_refused_before_anything_is_launched(daemon, launcher, paths, stand_ins, capsys):
    taken = stand_ins.start()
    assert daemon._start_daemon("127.0.0.1", taken.port) is False
    assert daemon._start_daemon_raw("127.0.0.1", taken.port) is None
    assert capsys.readouterr().out == f"Error: Port {taken.port} is already in use (PID {taken.pid}).\n"
    assert launcher.starts() == []
    assert not paths.log.exists() and not paths.pid_file.exists()


def test_start_without_the_server_application(daemon, launcher, paths, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "vantrel_anpr.vantrel_anpr_server_app", None)
    assert daemon.start_server(port=free_port(), daemon=True) is False
    assert capsys.readouterr().out.startswith("Error: vantrel_anpr_server_app not installed. Run: ")
    assert launcher.starts() == [] and not paths.log.exists()


def test_silent_start(daemon, launcher, paths, capsys):
    launcher.behave("exit")
    assert daemon._start_daemon_raw("127.0.0.1", free_port()) is None
    launcher.behave("loading")
    pid = daemon._start_daemon_raw("127.0.0.1", free_port(), "c.yaml")
    assert pid == launcher.starts()[-1]["pid"]
    assert launcher.starts()[-1]["config"] == "c.yaml"
    assert capsys.readouterr().out == ""
    assert not paths.pid_file.exists()


def test_health_wait(daemon, launcher, stand_ins, capsys):
    assert daemon._wait_for_health("127.0.0.1", free_port(), timeout=0) is False
    assert daemon._wait_for_health("127.0.0.1", free_port(), timeout=1) is False
    assert capsys.readouterr().out == ""
    loading = stand_ins.start("loading")
    assert daemon._wait_for_health("127.0.0.1", loading.port, timeout=3) is False
    # One line for each answer, with the seconds since the wait began; polls come at least 2 s apart, so
    # a 3 s wait asks once or twice.
    lines = capsys.readouterr().out.splitlines()
    shapes = [re.fullmatch(r"    \.\.\. models loading \((\d+)s\)", line) for line in lines]
    assert all(shapes), lines
    seconds = [int(shape[1]) for shape in shapes]
    assert 1 <= len(seconds) <= 2 and all(later >= earlier + 2 for earlier, later in zip(seconds, seconds[1:]))
    ready = stand_ins.start("ready", ready_after=1)
    assert daemon._wait_for_health("127.0.0.1", ready.port, timeout=30) is True

"""The status of the configured server and the start decisions, foreground start included."""

import os
import socket
import subprocess
import sys

import pytest

from support.ports import free_port

RULE = "=" * 60


def set_address(config_dir, port, host="127.0.0.1", threads=None):
    text = f"server:\n  host: '{host}'\n  port: {port}\n"
    if threads:
        text += f"  threads: {threads}\n"
    (config_dir / "server_config.yaml").write_text(text)


def test_nothing_running(daemon, config_dir):
    port = free_port()
    set_address(config_dir, port)
    assert daemon.get_status() == {"running": False, "pid": None, "host": "127.0.0.1", "port": port,
                                   "url": f"http://127.0.0.1:{port}"}


def test_a_server_on_the_configured_port_runs(daemon, config_dir, stand_ins):
    server = stand_ins.start()
    set_address(config_dir, server.port)
    pid_file = config_dir / "server.pid"
    assert daemon.get_status()["pid"] == server.pid  # no pid file: the port owner
    pid_file.write_text("not a pid")
    assert daemon.get_status()["running"] is True
    assert not pid_file.exists()
    pid_file.write_text(str(os.getpid()))  # the port owner wins over the pid file
    assert daemon.get_status()["pid"] == server.pid
    assert pid_file.exists()


def test_a_server_still_starting_keeps_its_pid_file(daemon, config_dir):
    set_address(config_dir, free_port())
    pid_file = config_dir / "server.pid"
    starting = subprocess.Popen(["sleep", "30"])  # alive, not answering yet
    try:
        pid_file.write_text(str(starting.pid))
        assert daemon.get_status()["running"] is False
        assert pid_file.read_text() == str(starting.pid)
    finally:
        starting.kill()
        starting.wait()
    assert daemon.get_status()["running"] is False
    assert not pid_file.exists()


def test_a_foreign_owner_of_the_configured_port_is_not_running(daemon, config_dir, stand_ins):
    foreign = stand_ins.foreign()
    set_address(config_dir, foreign.port)
    assert daemon.get_status()["running"] is False


@pytest.mark.parametrize("bind, configured, url_host, seen", [
    ("127.0.0.1", "0.0.0.0", "0.0.0.0", "127.0.0.1"),
    ("::1", "::", "[::]", "[::1]"),
    ("::1", "::1", "[::1]", "[::1]"),
])
def test_wildcard_and_ipv6_hosts_are_probed_on_loopback(daemon, config_dir, stand_ins, tmp_path,
                                                       bind, configured, url_host, seen):
    if ":" in bind and not socket.has_ipv6:
        pytest.skip("no IPv6 on this machine")
    hosts = tmp_path / "hosts.txt"
    try:
        server = stand_ins.start(host=bind, hosts=hosts)
    except AssertionError:
        pytest.skip(f"cannot bind {bind} here")
    set_address(config_dir, server.port, configured)
    status = daemon.get_status()
    assert status["running"] is True
    assert status["url"] == f"http://{url_host}:{server.port}"
    assert hosts.read_text().splitlines()[-1] == f"{seen}:{server.port}"


def test_start_refused_while_the_configured_server_runs(daemon, config_dir, stand_ins, capsys):
    server = stand_ins.start()
    set_address(config_dir, server.port)
    other = config_dir / "other.yaml"
    other.write_text("server:\n  port: 9123\n")
    assert daemon.start_server(port=9000, daemon=True) is False
    assert daemon.start_server(config_path=str(other), daemon=True) is False
    assert capsys.readouterr().out == (
        f"Server already running (PID: {server.pid})\nURL: http://127.0.0.1:9000\n"
        f"Server already running (PID: {server.pid})\nURL: http://127.0.0.1:9123\n")


def test_start_hands_the_effective_address_on(daemon, config_dir, monkeypatch):
    port = free_port()
    set_address(config_dir, port)
    calls = []
    monkeypatch.setattr(daemon, "_start_daemon", lambda *a, **k: calls.append((a, k)) or True)
    assert daemon.start_server(host="", port=0, daemon=True) is True
    assert daemon.start_server(host="::1", port=9001, daemon=1, threads=3, config_path="c.yaml") is True
    assert calls == [(("127.0.0.1", port, None), {}), (("::1", 9001, "c.yaml"), {"threads": 3})]


@pytest.mark.parametrize("text", ["server:\n  port: [8000\n", "- port: 8000\n"])
def test_start_and_status_read_a_spoilt_file_as_the_loader_does(daemon, config_dir, only_ports, monkeypatch, capsys,
                                                                text):
    """The loader's warning, then the built-in settings with the variables over them: the start goes
    on. Only a restart or an upgrade, which would put a server on other settings in the place of
    the one that runs, refuses such a file."""
    port = free_port()
    only_ports.add(port)
    (config_dir / "server_config.yaml").write_text(text)
    monkeypatch.setenv("ANPR_PORT", str(port))
    calls = []
    monkeypatch.setattr(daemon, "_start_daemon", lambda *a, **k: calls.append((a, k)) or True)
    assert daemon.get_status()["port"] == port
    assert daemon.start_server(daemon=True) is True
    assert calls == [(("127.0.0.1", port, None), {})]
    warning = f"Warning: Could not load {config_dir / 'server_config.yaml'}: "
    lines = capsys.readouterr().out.splitlines()
    assert lines and all(line.startswith(warning) for line in lines), lines


def test_foreground_start(daemon, config_dir, fake_server_app, monkeypatch, capsys):
    port = free_port()
    set_address(config_dir, port, threads=2)
    monkeypatch.delenv("VANTREL_ANPR_STARTED_BY", raising=False)
    assert daemon.start_server(threads=6) is True
    [(app, host, served_port, started_by)] = fake_server_app.served
    assert (host, served_port, started_by) == ("127.0.0.1", port, "sdk-cli")
    assert app.config["server"]["threads"] == 6
    assert capsys.readouterr().out == (
        f"{RULE}\n  Vantrel ANPR Server\n{RULE}\n"
        f"  Dashboard: http://127.0.0.1:{port}\n  API Docs:  http://127.0.0.1:{port}/docs\n"
        f"  Threads:   6\n{RULE}\n  Press Ctrl+C to stop\n\n")
    assert getattr(app, "config_path", None) is None
    monkeypatch.setenv("VANTREL_ANPR_STARTED_BY", "host-app")
    assert daemon._launcher_env()["VANTREL_ANPR_STARTED_BY"] == "host-app"
    monkeypatch.chdir(config_dir)
    other_port = free_port()
    (config_dir / "custom.yaml").write_text(f"server:\n  port: {other_port}\n")
    assert daemon.start_server(config_path="custom.yaml") is True
    app, host, served_port, started_by = fake_server_app.served[-1]
    assert (served_port, started_by) == (other_port, "host-app")
    assert app.config_path == str(config_dir / "custom.yaml")


def test_foreground_start_refuses_a_taken_port(daemon, config_dir, fake_server_app, stand_ins, capsys):
    foreign = stand_ins.foreign()
    set_address(config_dir, foreign.port)
    assert daemon.start_server() is False
    assert capsys.readouterr().out == f"Error: Port {foreign.port} is already in use (PID {foreign.pid}).\n"
    assert fake_server_app.served == []


def test_foreground_start_without_the_server_application(daemon, config_dir, monkeypatch, capsys):
    set_address(config_dir, free_port())
    monkeypatch.setitem(sys.modules, "vantrel_anpr.vantrel_anpr_server_app", None)
    assert daemon.start_server() is False
    assert capsys.readouterr().out == (
        "Error: vantrel_anpr_server_app not installed. Run: pip install --force-reinstall vantrel-anpr\n")


def test_launcher_environment_is_a_copy(daemon, monkeypatch):
    monkeypatch.delenv("VANTREL_ANPR_STARTED_BY", raising=False)
    env = daemon._launcher_env()
    assert env["VANTREL_ANPR_STARTED_BY"] == "sdk-cli"
    assert env["HOME"] == os.environ["HOME"]
    assert "VANTREL_ANPR_STARTED_BY" not in os.environ


def test_ports_outside_their_range_are_refused(daemon, config_dir, launcher, capsys):
    """Never wrapped into the range: the daemon's operations name the port that is none."""
    set_address(config_dir, free_port())
    assert daemon.start_server(port=70000, daemon=True) is False
    assert daemon._start_daemon("127.0.0.1", 65536) is False
    assert daemon.stop_server(target_port=70000) is False
    assert daemon.stop_server(target_pid=10 ** 30) is False
    assert capsys.readouterr().out == (
        "Error: --port: must be a whole number from 1 to 65535, not 70000\n"
        "Error: Port 65536 is out of range (1 to 65535).\n"
        "Error: Port 70000 is out of range (1 to 65535).\n"
        f"No process found with PID {10 ** 30}.\n")
    assert launcher.starts() == []

"""Stopping servers by the decision tree, by port, by pid and all at once; restarting."""

import json
import os
import signal
import subprocess
import time
import urllib.request

import pytest

from support import cli_demo
from support.model_server import ModelServer
from support.ports import free_port

TIP = "\nTip: use --all to stop all, or --port/--pid to target a specific one.\n"


def set_port(config_dir, port):
    (config_dir / "server_config.yaml").write_text(f"server:\n  host: 127.0.0.1\n  port: {port}\n")


def gone(daemon, pid, within=30.0):
    deadline = time.monotonic() + within
    while daemon._is_process_alive(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


@pytest.fixture
def two(stand_ins, only_ports):
    servers = stand_ins.start(), stand_ins.start()
    only_ports.update(s.port for s in servers)
    return servers


def test_two_servers_the_second_ours(daemon, two, config_dir, capsys):
    first, second = two
    set_port(config_dir, free_port())
    (config_dir / "server.pid").write_text(str(second.pid))
    assert daemon.stop_server() is True
    out = capsys.readouterr().out
    assert out.endswith(f"\n\nStopping current config server (PID {second.pid}, port {second.port})...\n"
                        f"Server stopped (PID: {second.pid})\n{TIP}")
    rows = {line.split()[1]: line for line in out.splitlines() if line.startswith(("  1 ", "  2 "))}
    assert f" {first.port:<7} 1.2.3      " in rows[str(first.pid)]
    assert rows[str(first.pid)].endswith("  ") and rows[str(second.pid)].endswith(" * (current)")
    assert "2 ANPR server(s) running. * = matches current config.\n" in out
    assert second.proc.wait(timeout=5) is not None and first.alive()
    assert not (config_dir / "server.pid").exists()


def test_two_servers_none_marked(daemon, two, config_dir, capsys):
    set_port(config_dir, free_port())
    pid_file = config_dir / "server.pid"
    pid_file.write_text("4242")
    assert daemon.stop_server() is False
    assert capsys.readouterr().out.endswith(
        "ANPR server(s) running.\n\nNone marked as current config. Use --port, --pid, or --all.\n")
    assert all(s.alive() for s in two)
    assert pid_file.read_text() == "4242"


def test_one_server_elsewhere_without_pid_file(daemon, stand_ins, only_ports, config_dir, capsys):
    server = stand_ins.start()
    only_ports.add(server.port)
    set_port(config_dir, free_port())
    assert daemon.stop_server() is False
    assert capsys.readouterr().out == "Server is not running\n"
    assert server.alive()


def test_the_recorded_server_and_a_stale_record(daemon, stand_ins, only_ports, config_dir, capsys):
    server = stand_ins.start()
    only_ports.add(server.port)
    set_port(config_dir, free_port())
    pid_file = config_dir / "server.pid"
    pid_file.write_text(str(server.pid))
    assert daemon.stop_server() is True
    assert capsys.readouterr().out == f"Server stopped (PID: {server.pid}, port {server.port})\n"
    assert server.proc.wait(timeout=5) is not None and not pid_file.exists()

    editor = subprocess.Popen(["sleep", "30"])
    try:
        pid_file.write_text(str(editor.pid))
        assert daemon.stop_server() is False
        assert capsys.readouterr().out == (
            f"Stale pid-file (PID {editor.pid} is not an ANPR server) — clearing it.\nServer is not running\n")
        assert not pid_file.exists() and editor.poll() is None
    finally:
        editor.kill()
        editor.wait()


def test_the_server_on_the_configured_port(daemon, stand_ins, only_ports, config_dir, capsys):
    server = stand_ins.start()
    only_ports.add(server.port)
    set_port(config_dir, server.port)
    (config_dir / "server.pid").write_text("abc")
    assert daemon.stop_server() is True
    assert capsys.readouterr().out == f"Server stopped (PID: {server.pid}, found on port {server.port})\n"
    assert server.proc.wait(timeout=5) is not None


@pytest.mark.parametrize("force", [False, True])
def test_a_foreign_listener_on_the_configured_port_survives(daemon, stand_ins, only_ports, config_dir,
                                                           capsys, force):
    foreign = stand_ins.foreign()
    only_ports.add(foreign.port)
    set_port(config_dir, foreign.port)
    assert daemon.stop_server(force=force) is False
    assert daemon.stop_server(force=force, target_port=foreign.port) is False
    assert capsys.readouterr().out == (
        f"Port {foreign.port} is in use by another application (PID {foreign.pid}).\n"
        "Refusing to kill a non-ANPR process.\n"
        f"(If you're sure, use: vt-anpr server stop --pid {foreign.pid} --force)\n"
        f"No ANPR server found on port {foreign.port}.\n"
        f"(Port {foreign.port} is in use by another application — refusing to kill PID {foreign.pid})\n")
    assert foreign.alive()


def test_a_server_that_ignores_sigterm_is_killed_with_its_helper(daemon, stand_ins, only_ports, capsys):
    server = stand_ins.start("ignore-term", helper=1)
    only_ports.add(server.port)
    assert daemon._is_process_alive(server.helper)
    assert daemon.stop_server(target_port=server.port) is True
    assert capsys.readouterr().out == f"Server stopped (PID: {server.pid}, port {server.port})\n"
    assert server.proc.wait(timeout=5) == -9
    assert gone(daemon, server.helper)


def test_a_kill_that_fails_is_reported(daemon, stand_ins, only_ports, config_dir, monkeypatch, capsys):
    server = stand_ins.start()
    only_ports.add(server.port)
    set_port(config_dir, server.port)
    pid_file = config_dir / "server.pid"
    pid_file.write_text(str(server.pid))
    monkeypatch.setattr(daemon, "_kill_pid_with_signal", lambda pid, force=False: None)
    failed = f"Failed to stop server (PID: {server.pid}) — the process is still running.\n"
    assert daemon.stop_server() is False
    assert daemon.stop_server(target_port=server.port) is False
    assert daemon.stop_server(target_pid=server.pid) is False
    assert capsys.readouterr().out == failed * 3
    assert daemon.stop_server(stop_all=True) is False
    assert capsys.readouterr().out == (
        f"Stopping 1 server(s)...\n  Failed to stop PID {server.pid} (port {server.port})\n"
        "Stopped 0 of 1 server(s).\n")
    assert pid_file.read_text() == str(server.pid) and server.alive()


def test_stop_by_port_and_pid(daemon, stand_ins, only_ports, config_dir, capsys):
    first, second = stand_ins.start(), stand_ins.start()
    only_ports.update({first.port, second.port})
    pid_file = config_dir / "server.pid"
    pid_file.write_text(str(second.pid))
    free = free_port()
    assert daemon.stop_server(target_port=free, target_pid=second.pid) is False
    assert daemon.stop_server(target_port=first.port) is True
    assert pid_file.exists()  # names another server
    assert daemon.stop_server(target_pid=second.pid) is True
    assert not pid_file.exists()
    assert capsys.readouterr().out == (
        f"No server found on port {free}.\n"
        f"Server stopped (PID: {first.pid}, port {first.port})\n"
        f"Server stopped (PID: {second.pid}, port {second.port})\n")
    assert daemon.stop_server(target_pid=second.pid) is False
    assert capsys.readouterr().out == f"No process found with PID {second.pid}.\n"


def test_stop_by_pid_of_a_process_without_port(daemon, capsys):
    other = subprocess.Popen(["sleep", "30"])
    try:
        assert daemon.stop_server(target_pid=other.pid) is False
        assert other.poll() is None
        assert daemon.stop_server(target_pid=other.pid, force=True) is True
        assert other.wait(timeout=5) == -9
    finally:
        other.kill()
        other.wait()
    assert capsys.readouterr().out == (
        f"PID {other.pid} is not an ANPR server — refusing to kill.\n"
        "(Use --force to override, but double-check the PID first:\n"
        f"   ps -p {other.pid} -o pid,user,command )\n"
        f"⚠️  PID {other.pid} is not a known ANPR server, killing anyway (--force).\n"
        f"Server stopped (PID: {other.pid})\n")


def test_stop_all(daemon, two, config_dir, capsys):
    (config_dir / "server.pid").write_text(str(two[0].pid))
    assert daemon.stop_server(stop_all=True, target_port=two[0].port) is True
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "Stopping 2 server(s)..." and lines[3:] == ["All 2 server(s) stopped."]
    assert sorted(lines[1:3]) == sorted(f"  Stopped PID {s.pid} (port {s.port})" for s in two)
    assert not (config_dir / "server.pid").exists()
    assert daemon.stop_server(stop_all=True) is False
    assert capsys.readouterr().out == "No ANPR servers running.\n"


def test_zero_port_and_pid_count_as_not_given(daemon, config_dir, only_ports, capsys):
    set_port(config_dir, free_port())
    assert daemon.stop_server(target_port=0, target_pid=0) is False
    assert capsys.readouterr().out == "Server is not running\n"


def test_restart_options_are_checked_before_anything_stops(daemon, stand_ins, only_ports, config_dir):
    server = stand_ins.start()
    only_ports.add(server.port)
    set_port(config_dir, server.port)
    with pytest.raises(TypeError, match="multiple values for keyword argument 'daemon'"):
        daemon.restart_server(daemon=True)
    with pytest.raises(TypeError, match="unexpected keyword argument 'hots'"):
        daemon.restart_server(hots="0.0.0.0")
    with pytest.raises(TypeError, match="takes 0 positional arguments but 1 was given"):
        daemon.restart_server("0.0.0.0")
    assert server.alive()


def test_restart_with_nothing_running_starts_detached(daemon, launcher, config_dir, only_ports, tmp_path, capsys):
    set_port(config_dir, free_port())
    port = free_port()
    assert daemon.restart_server(port=port, threads=3) is True
    out = capsys.readouterr().out
    [start] = launcher.starts()
    assert out.startswith(f"Server is not running\nStarting server (PID: {start['pid']})...\n")
    assert start["argv"] == ["--host", "127.0.0.1", "--port", str(port)] and start["threads"] == "3"
    assert start["cwd"] == str(tmp_path)  # where the command runs


@pytest.mark.parametrize("own_file", [False, True], ids=["default-file", "own-file"])
def test_restart_keeps_the_launch_file_and_threads_override(daemon, launcher, config_dir, only_ports, own_file):
    port = free_port()
    only_ports.add(port)
    set_port(config_dir, port)
    custom = config_dir / "custom.yaml"
    custom.write_text(f"server:\n  host: 127.0.0.1\n  port: {port}\n")
    assert daemon.start_server(daemon=True, config_path=str(custom) if own_file else None) is True
    assert daemon.restart_server(threads=5) is True
    old, new = launcher.starts()
    assert not daemon._is_process_alive(old["pid"])
    own = ["--config", str(custom)] if own_file else []
    assert new["argv"] == ["--host", "127.0.0.1", "--port", str(port), *own]
    assert new["threads"] == "5"


def health_on(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/health", timeout=10) as reply:
        return json.load(reply)


@pytest.mark.parametrize("move", [False, True], ids=["same-port", "given-port"])
def test_a_real_server_restarts_on_its_own_file(daemon, config_dir, tmp_path, monkeypatch, only_ports, move):
    """A server started on a file of its own comes back on that file's database and workers; a
    port given to the restart overrides the file's."""
    cli_demo.write_models(tmp_path / "models")
    default_port, site_port = free_port(), free_port()
    new_port = free_port() if move else site_port
    only_ports.update({default_port, site_port, new_port})
    # No vehicle-attribute service and no health monitor: nothing but 127.0.0.1 is spoken to.
    quiet = "health:\n  enabled: false\nmmc:\n  enabled: false\n"
    set_port(config_dir, default_port)
    with open(config_dir / "server_config.yaml", "a") as default_file:
        default_file.write(quiet)
    site, site_db = tmp_path / "site.yaml", tmp_path / "site.db"
    site.write_text(f"server:\n  host: 127.0.0.1\n  port: {site_port}\n  threads: 3\n"
                    f"storage:\n  database: {site_db}\n" + quiet)
    pid_file = config_dir / "server.pid"
    pids = []
    with ModelServer(tmp_path / "models") as models:
        monkeypatch.setenv("VANTREL_MODEL_SERVER_URL", models.url)
        try:
            assert daemon.start_server(daemon=True, config_path=str(site)) is True
            pids.append(int(pid_file.read_text()))
            assert daemon.restart_server(**({"port": new_port} if move else {})) is True
            pids.append(int(pid_file.read_text()))
            assert not daemon._is_process_alive(pids[0])
            health = health_on(daemon._port_for_pid(pids[1]))
            assert (health["port"], health["db_path"], health["threads"]) == (new_port, str(site_db), 3)
            assert daemon.stop_server() is True
        finally:
            for pid in pids:
                if daemon._is_process_alive(pid):
                    os.kill(pid, signal.SIGKILL)


def recognise(port, picture):
    request = urllib.request.Request(f"http://127.0.0.1:{port}/api/anpr/binary", data=picture, method="POST",
                                     headers={"Content-Type": "application/octet-stream"})
    with urllib.request.urlopen(request, timeout=60) as reply:
        return json.load(reply)


def test_a_real_server_keeps_its_relative_history_across_a_restart_from_elsewhere(
        daemon, config_dir, tmp_path, monkeypatch, only_ports):
    """A history named by a relative path is the one in the folder the server was started in: a
    restart run from another folder goes on with it (the next recognition is the second, its
    pictures beside the first's) instead of opening a new one there."""
    cli_demo.write_models(tmp_path / "models")
    port = free_port()
    only_ports.add(port)
    quiet = "health:\n  enabled: false\nmmc:\n  enabled: false\n"
    set_port(config_dir, port)
    with open(config_dir / "server_config.yaml", "a") as default_file:
        default_file.write("storage:\n  database: data/history.db\n" + quiet)
    started_in, restarted_from = tmp_path / "site", tmp_path / "elsewhere"
    started_in.mkdir()
    restarted_from.mkdir()
    picture = cli_demo.SAMPLE.read_bytes()
    pids = []
    with ModelServer(tmp_path / "models") as models:
        monkeypatch.setenv("VANTREL_MODEL_SERVER_URL", models.url)
        try:
            monkeypatch.chdir(started_in)
            assert daemon.start_server(daemon=True) is True
            pids.append(daemon.get_status()["pid"])
            first = recognise(port, picture)
            monkeypatch.chdir(restarted_from)
            assert daemon.restart_server() is True
            pids.append(daemon.get_status()["pid"])
            second = recognise(port, picture)
            assert not daemon._is_process_alive(pids[0])
            assert (first["detection_id"], second["detection_id"]) == (1, 2)
            assert (started_in / "data" / "history.db").is_file() and not (restarted_from / "data").exists()
            assert {"1_full.jpg", "2_full.jpg"} <= {path.name for path in (config_dir / "results" / "images").iterdir()}
            assert daemon.stop_server() is True
        finally:
            for pid in pids:
                if pid and daemon._is_process_alive(pid):
                    os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("options, out", [
    (["--pid", "0"], "No process found with PID 0.\n"),
    (["--port", "0"], "No server found on port 0.\n"),
    (["--port", "0", "--pid", "{pid}"], "No server found on port 0.\n"),
    (["--pid", "0", "-f"], "No process found with PID 0.\n"),
])
def test_command_line_zero_names_no_server(daemon, stand_ins, only_ports, config_dir, capsys, monkeypatch,
                                           options, out):
    """The daemon reads 0 as "not given"; on the command line it names no server, so the server of
    the current configuration, which a plain stop would end, keeps running."""
    import sys

    from vantrel_anpr import vantrel_anpr_cli

    server = stand_ins.start()
    only_ports.add(server.port)
    set_port(config_dir, server.port)
    (config_dir / "server.pid").write_text(str(server.pid))
    argv = ["vt-anpr", "server", "stop", *(o.format(pid=server.pid) for o in options)]
    monkeypatch.setattr(sys, "argv", argv)
    try:
        vantrel_anpr_cli.main()
    except SystemExit as end:
        assert end.code in (0, None)
    assert capsys.readouterr() == (out, "")
    assert server.alive() and (config_dir / "server.pid").exists()

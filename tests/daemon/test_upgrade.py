"""Versions and the seamless upgrade, with a stand-in installer and the stand-in launcher."""

import json
import os
import socket
import sys

import pytest

from support.ports import free_port

RULE = "=" * 60
HEADER = f"{RULE}\n  Vantrel ANPR Server — Seamless Upgrade\n{RULE}\n"


@pytest.fixture
def installed(daemon):
    return daemon.get_installed_version()


def port_is_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def set_port(config_dir, port):
    (config_dir / "server_config.yaml").write_text(f"server:\n  host: 127.0.0.1\n  port: {port}\n")


@pytest.fixture
def old_server(daemon, launcher, config_dir, only_ports):
    """A server of the default configuration started detached with a configuration file of its own."""
    port = free_port()
    while not port_is_free(port + 1):
        port = free_port()
    set_port(config_dir, port)
    custom = config_dir / "custom.yaml"
    custom.write_text(f"server:\n  port: {port}\n")
    only_ports.update({port, port + 1})
    assert daemon._start_daemon("127.0.0.1", port, str(custom)) is True
    return port, launcher.starts()[-1]["pid"], str(custom)


def test_versions(daemon, monkeypatch, installed, config_dir, stand_ins):
    from vantrel_anpr._version import __version__
    assert installed == __version__
    monkeypatch.setitem(sys.modules, "vantrel_anpr._version", None)
    assert daemon.get_installed_version() == "unknown"
    set_port(config_dir, free_port())
    assert daemon.get_running_version() is None
    server = stand_ins.start(reply='{"version": null}')
    set_port(config_dir, server.port)
    assert daemon.get_running_version() == "unknown"


def test_not_running_two_installer_options(daemon, pip, installed, monkeypatch, config_dir, capsys):
    set_port(config_dir, free_port())
    monkeypatch.setenv("VT_PIP_NEW_VERSION", "10.0.0")
    assert daemon.upgrade_server(pip_args="--pre  --no-cache-dir") is True
    assert pip() == [["install", "--upgrade", "vantrel-anpr", "--pre", "--no-cache-dir"]]
    assert capsys.readouterr().out == (
        f"{HEADER}  Installed version:  {installed}\n  Running version:    (not running)\n"
        "\n[1/5] Upgrading package (old server still serving)...\n"
        f"  Upgraded: {installed} -> 10.0.0\n"
        "\n[2/5] Server was not running — skip seamless swap\n[3/5] Skip\n[4/5] Skip\n"
        "[5/5] Package upgraded to 10.0.0\n  Start with: vt-anpr server start --daemon\n"
        f"{RULE}\n")


def test_an_unchanged_version_is_a_success(daemon, pip, launcher, installed, config_dir, capsys):
    launcher.version_file.write_text(f"__version__ = {installed!r}\n")
    set_port(config_dir, free_port())
    assert daemon.upgrade_server(pip_args="") is True
    assert pip() == [["install", "--upgrade", "vantrel-anpr"]]
    assert f"  Already at latest version ({installed})\n" in capsys.readouterr().out


def test_an_installer_failure_shows_its_last_lines(daemon, pip, monkeypatch, config_dir, capsys):
    set_port(config_dir, free_port())
    monkeypatch.setenv("VT_PIP_STATUS", "3")
    monkeypatch.setenv("VT_PIP_STDERR", "\n".join(f"error line {i}" for i in range(1, 13)) + "\n\n")
    assert daemon.upgrade_server() is False
    assert capsys.readouterr().out.endswith(
        "\n[1/5] Upgrading package (old server still serving)...\n"
        "  pip upgrade FAILED (exit code 3)\n"
        "    error line 8\n    error line 9\n    error line 10\n    error line 11\n    error line 12\n"
        "  Old server unchanged — no downtime.\n")


@pytest.mark.parametrize("installed_runtimes, restored, reinstall_status, line", [
    (["onnxruntime_gpu", "onnxruntime"], "onnxruntime-gpu", 0, "  ✅ onnxruntime-gpu restored"),
    (["onnxruntime-directml"], "onnxruntime-directml", 1,
     "  ⚠️  Failed to restore onnxruntime-directml. Run: vt-anpr gpu-setup cuda"),
])
def test_the_gpu_runtime_is_restored(daemon, pip, tmp_path, monkeypatch, config_dir, capsys,
                                     installed_runtimes, restored, reinstall_status, line):
    site = tmp_path / "site"
    for name in installed_runtimes:
        info = site / f"{name}-1.0.dist-info"
        info.mkdir(parents=True)
        (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {name}\nVersion: 1.0\n")
    monkeypatch.syspath_prepend(str(site))
    monkeypatch.setenv("VT_PIP_REINSTALL", str(reinstall_status))
    set_port(config_dir, free_port())
    assert daemon.upgrade_server(pip_args="--pre") is True
    assert pip() == [["install", "--upgrade", "vantrel-anpr", "--pre"], ["uninstall", "onnxruntime", "-y"],
                     ["install", "--force-reinstall", restored]]
    out = capsys.readouterr().out
    assert f"  GPU backend:        {restored} (will restore after upgrade)\n" in out
    assert f"  Restoring GPU backend ({restored})...\n{line}\n" in out


def test_seamless_swap(daemon, pip, launcher, old_server, monkeypatch, installed, capsys):
    port, old_pid, config = old_server
    capsys.readouterr()
    monkeypatch.setenv("VT_PIP_NEW_VERSION", "10.0.0")
    assert daemon.upgrade_server() is True
    out = capsys.readouterr().out
    old, temp, new = launcher.starts()
    assert [s["argv"] for s in (temp, new)] == [
        ["--host", "127.0.0.1", "--port", str(port + 1), "--config", config],
        ["--host", "127.0.0.1", "--port", str(port), "--config", config]]
    assert out.startswith(
        f"{HEADER}  Installed version:  {installed}\n"
        f"  Running version:    9.9.9 (PID: {old_pid})\n  Old server stays live during upgrade\n"
        "\n[1/5] Upgrading package (old server still serving)...\n"
        f"  Upgraded: {installed} -> 10.0.0\n"
        f"[2/5] Starting new server on temp port {port + 1} (old still on {port})...\n"
        "[3/5] Waiting for new server to load models...\n"
        "  New server healthy! (version: 10.0.0)\n"
        f"[4/5] Swapping: kill old (PID {old_pid}), restart new on port {port}...\n"
        f"Starting server (PID: {new['pid']})...\n")
    assert out.endswith(f"[5/5] Verifying on port {port}...\n  Server live! Version: 10.0.0\n"
                        f"  Upgrade verified — zero downtime!\n{RULE}\n")
    assert not daemon._is_process_alive(old_pid) and not daemon._is_process_alive(temp["pid"])
    assert daemon.get_status()["pid"] == new["pid"]


def test_a_new_server_of_another_version_fails_the_upgrade(daemon, pip, launcher, old_server, monkeypatch,
                                                           capsys):
    monkeypatch.setenv("VT_PIP_NEW_VERSION", "10.0.0")
    launcher.behave("ready", version="8.8.8")
    assert daemon.upgrade_server() is False
    assert capsys.readouterr().out.endswith(
        "  Server live! Version: 8.8.8\n  Version mismatch (expected 10.0.0, got 8.8.8)\n" + RULE + "\n")


def test_a_temporary_server_that_ends_leaves_the_old_one(daemon, pip, launcher, old_server, capsys):
    port, old_pid, _ = old_server
    launcher.behave("exit")
    assert daemon.upgrade_server() is False
    assert capsys.readouterr().out.endswith(
        "  Failed to start new server on temp port.\n  Old server unchanged — no downtime.\n")
    assert daemon.get_status()["pid"] == old_pid


def test_a_taken_temporary_port_is_refused_first(daemon, pip, launcher, stand_ins, config_dir, only_ports,
                                                 capsys):
    blocker = stand_ins.start()
    port = blocker.port - 1
    set_port(config_dir, port)
    only_ports.update({port, blocker.port})
    if not port_is_free(port):
        pytest.skip("the port below the stand-in's is taken")
    assert daemon._start_daemon("127.0.0.1", port) is True
    capsys.readouterr()
    assert daemon.upgrade_server() is False
    assert capsys.readouterr().out.endswith(
        f"  Temporary port {blocker.port} is already in use (PID {blocker.pid}).\n"
        "  Old server unchanged — no downtime.\n")
    assert pip() == []


def test_a_port_taken_during_the_upgrade_keeps_the_old_server(daemon, pip, launcher, old_server, only_ports,
                                                             monkeypatch, capsys):
    """The real port is checked again before the old server is ended: one taken while the package
    was installed and the new server proven ends the new server, not the old one."""
    port, old_pid, _ = old_server
    new_port = free_port()
    while not port_is_free(new_port + 1):
        new_port = free_port()
    only_ports.update({new_port, new_port + 1})
    taker = socket.socket()
    real_wait = daemon._wait_for_health

    def wait_then_take(host, port, timeout=120):
        ready = real_wait(host, port, timeout=timeout)
        taker.bind(("127.0.0.1", new_port))
        taker.listen()
        return ready
    monkeypatch.setattr(daemon, "_wait_for_health", wait_then_take)
    capsys.readouterr()
    with taker:
        assert daemon.upgrade_server(port=new_port) is False
    assert capsys.readouterr().out.endswith(
        "  New server healthy! (version: 9.9.9)\n"
        f"  Error: --port: port {new_port} is already in use (PID {os.getpid()})\n"
        "  Old server unchanged — no downtime.\n")
    old, temp = launcher.starts()
    assert not daemon._is_process_alive(temp["pid"])
    assert daemon.get_status()["pid"] == old_pid

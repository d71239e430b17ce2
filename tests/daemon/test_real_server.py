"""One real server: a detached start of python -m vantrel_anpr.server with generated models from
the local model server, found by discovery, reported by the status and stopped."""

import os
import signal

from support.ports import free_port
from support import cli_demo
from support.model_server import ModelServer
from vantrel_anpr._version import __version__


def test_real_detached_server(daemon, config_dir, tmp_path, monkeypatch, only_ports, capsys):
    cli_demo.write_models(tmp_path / "models")
    port = free_port()
    only_ports.add(port)
    # No vehicle-attribute service and no health monitor: nothing but 127.0.0.1 is spoken to.
    (config_dir / "server_config.yaml").write_text(
        f"server:\n  host: 127.0.0.1\n  port: {port}\n  threads: 2\n"
        "health:\n  enabled: false\nmmc:\n  enabled: false\n")
    with ModelServer(tmp_path / "models") as models:
        monkeypatch.setenv("VANTREL_MODEL_SERVER_URL", models.url)
        pid = None
        try:
            assert daemon.start_server(daemon=True) is True
            out = capsys.readouterr().out
            pid = int((config_dir / "server.pid").read_text())
            assert out.startswith(f"Starting server (PID: {pid})...\n  Loading models")
            assert f" done!\n  Dashboard: http://127.0.0.1:{port}\n" in out
            [found] = daemon.find_all_servers()
            assert (found["pid"], found["port"], found["version"], found["ours"]) == (pid, port, __version__, True)
            assert daemon.get_status()["pid"] == pid
            assert daemon.get_running_version() == __version__
            assert daemon.stop_server() is True
            assert capsys.readouterr().out == f"Server stopped (PID: {pid}, port {port})\n"
            assert not daemon._is_process_alive(pid)
        finally:
            if pid and daemon._is_process_alive(pid):
                os.kill(pid, signal.SIGKILL)
    log = (config_dir / "logs" / "server.log").read_text()
    assert f"Server ready on 127.0.0.1:{port}" in log and "Server shutting down" in log

"""One real server driven by `vt-anpr server`: a detached start with generated models from the local
model server, then status, detect on the sample picture, health, region, logs and stop."""

import os
import re
import signal

from support import cli_demo
from support.model_server import ModelServer
from support.ports import free_port
from vantrel_anpr._version import __version__


def test_server_commands_against_a_real_server(run, home, tmp_path, monkeypatch):
    cli_demo.write_models(tmp_path / "models")
    port = free_port()
    config_dir = home / ".vantrel"
    config_dir.mkdir()
    # No vehicle-attribute service and no health monitor: nothing but 127.0.0.1 is spoken to.
    (config_dir / "server_config.yaml").write_text(
        f"server:\n  host: 127.0.0.1\n  port: {port}\n  threads: 2\n"
        "health:\n  enabled: false\nmmc:\n  enabled: false\n")
    pid_file = config_dir / "server.pid"
    with ModelServer(tmp_path / "models") as models:
        monkeypatch.setenv("VANTREL_MODEL_SERVER_URL", models.url)
        try:
            status, out, _, _ = run("server", "start", "--daemon", "--port", str(port))
            assert status == 0 and f"Dashboard: http://127.0.0.1:{port}" in out, out
            pid = int(pid_file.read_text())

            status, out, _, _ = run("server", "status")
            assert status == 0
            assert re.fullmatch(
                f"Server running \\(PID: {pid}\\)\n  URL: http://127.0.0.1:{port}\n"
                f"  Version:  {re.escape(__version__)}\n  Detector: v16 \\(.+\\)\n  OCR:      v16\n"
                "  Region:   univ\n  Threads:  2\n  Requests: 0\n  Errors:   0\n  Uptime:   \\d+s\n"
                "  MMC:      Unavailable\n", out), out

            status, out, _, _ = run("server", "detect", str(cli_demo.SAMPLE), "--port", str(port))
            assert status == 0
            assert re.fullmatch(r"  street\.jpg: 2 plate\(s\)  \[\d\.\d\ds\]\n    AB123CD \(99%\)\n"
                                r"    XY98KR \(99%\)\n", out), out

            status, out, _, _ = run("server", "health", "--port", str(port))
            assert status == 0
            assert re.fullmatch(
                f"Status:    ok\nVersion:   {re.escape(__version__)}\nSDK:       .+\nDetector:  v16\nOCR:       v16\n"
                "Region:    univ\nThreads:   2\nRequests:  1\nErrors:    0\nUptime:    \\d+s\n"
                "MMC:       Unavailable\n", out), out

            assert run("server", "region", "kr", "--port", str(port))[1].startswith("Region changed: univ \u2192 ")
            status, out, _, _ = run("server", "region", "--port", str(port))
            assert status == 0 and re.fullmatch(
                "Region:    (?!univ).+\nAvailable: univ, euplus, eu, exussr, asia, africa, oceania, na, korea, china, "
                "japan, \\+ 80 country codes\n", out), out

            status, out, _, _ = run("server", "logs", "-n", "5")
            assert status == 0 and len(out.splitlines()) == 5
            assert "Default region changed: univ -> " in out, out

            # On a busy machine the daemon may fall back from the pid file to its server table.
            status, out, _, _ = run("server", "stop")
            assert status == 0 and (out == f"Server stopped (PID: {pid}, port {port})\n"
                                    or f"\nServer stopped (PID: {pid})\n" in out), out
            assert not pid_file.exists()
            assert run("server", "status")[1].startswith("Server is not running\n")
        finally:
            if pid_file.exists():
                try:
                    os.kill(int(pid_file.read_text()), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass

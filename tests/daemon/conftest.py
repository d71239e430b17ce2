"""Fixtures of the daemon tests: stand-in servers, a stand-in launcher, stand-in socket tools.

Every process a test starts is ended by the fixture that started it; servers bind 127.0.0.1.
"""

import importlib
import json
import os
import shlex
import signal
import socket
import subprocess
import sys
import time
import types
from pathlib import Path

import pytest

from support.fake_pip import write_fake_pip
from support.ports import free_port
from support.stand_in_server import write_launcher_package

STAND_IN = Path(__file__).parent.parent / "support" / "stand_in_server.py"


@pytest.fixture
def daemon(home):
    """The daemon module, with a fresh home folder (and so a fresh configuration folder)."""
    return importlib.import_module("vantrel_anpr.vantrel_anpr_server_daemon")


@pytest.fixture
def config_dir(home):
    folder = home / ".vantrel"
    folder.mkdir()
    return folder


class StandIn:
    def __init__(self, proc, port):
        self.proc = proc
        self.pid = proc.pid
        self.port = port

    def alive(self):
        return self.proc.poll() is None


class StandIns:
    """Stand-in servers run as child processes of the test."""

    def __init__(self, tmp_path):
        self.procs = []
        self.helpers = []
        self.tmp_path = tmp_path

    def start(self, mode="ready", host="127.0.0.1", args=(), version="1.2.3", **env):
        child_env = {k: v for k, v in os.environ.items() if not k.startswith("VT_STANDIN_")}
        child_env.update(VT_STANDIN_MODE=mode, VT_STANDIN_VERSION=version)
        child_env.update({f"VT_STANDIN_{k.upper()}": str(v) for k, v in env.items()})
        proc = subprocess.Popen([sys.executable, str(STAND_IN), "--host", host, "--port", "0", *args],
                                stdout=subprocess.PIPE, text=True, env=child_env)
        self.procs.append(proc)
        line = proc.stdout.readline()
        assert line.startswith("PORT "), line
        server = StandIn(proc, int(line.split()[1]))
        if "helper" in env:
            server.helper = int(proc.stdout.readline().split()[1])
            self.helpers.append(server.helper)
        return server

    def foreign(self):
        """A web server of another product: python3 -m http.server on 127.0.0.1."""
        port = free_port()
        proc = subprocess.Popen([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1",
                                 "--directory", str(self.tmp_path)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
                break
            except OSError:
                if proc.poll() is not None:
                    raise RuntimeError("http.server did not start")
                time.sleep(0.05)
        return StandIn(proc, port)

    def close(self):
        for pid in self.helpers:
            try:
                os.killpg(pid, signal.SIGKILL)
            except OSError:
                pass
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            if proc.stdout:
                proc.stdout.close()


@pytest.fixture
def stand_ins(tmp_path):
    servers = StandIns(tmp_path)
    yield servers
    servers.close()


@pytest.fixture
def only_ports(daemon, monkeypatch):
    """Restricts the port listing to the ports a test adds, so that servers of other programs on
    this machine never take part in a test (and are never stopped by one)."""
    real = daemon._list_listening_ports
    allowed = set()
    monkeypatch.setattr(daemon, "_list_listening_ports",
                        lambda: [entry for entry in real() if entry[0] in allowed])
    return allowed


class Launcher:
    """The stand-in launcher package first on the child interpreter's path; records its starts."""

    def __init__(self, root, monkeypatch):
        self.root = root
        self.record = root / "starts.jsonl"
        self.version_file = write_launcher_package(root, "9.9.9")
        self.monkeypatch = monkeypatch
        monkeypatch.setenv("PYTHONPATH", str(root))
        monkeypatch.setenv("VT_STANDIN_RECORD", str(self.record))
        monkeypatch.delenv("VANTREL_ANPR_STARTED_BY", raising=False)

    def behave(self, mode="ready", **env):
        self.monkeypatch.setenv("VT_STANDIN_MODE", mode)
        for key, value in env.items():
            self.monkeypatch.setenv(f"VT_STANDIN_{key.upper()}", str(value))

    def starts(self):
        if not self.record.exists():
            return []
        return [json.loads(line) for line in self.record.read_text().splitlines()]

    def end_all(self):
        for start in self.starts():
            pid = start["pid"]
            try:
                cmdline = Path(f"/proc/{pid}/cmdline").read_bytes()
            except OSError:
                continue
            if b"vantrel_anpr.server" in cmdline or b"stand_in_server" in cmdline:
                try:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)  # detached children of this process: collect them
                except OSError:
                    pass


@pytest.fixture
def fake_server_app(monkeypatch):
    """A stand-in server application module whose `serve` records the call and returns."""
    name = "vantrel_anpr.vantrel_anpr_server_app"
    module = types.ModuleType(name)
    module.served = []

    class App:
        def __init__(self, config):
            self.config = config

        def serve(self, host, port):
            module.served.append((self, host, port, os.environ.get("VANTREL_ANPR_STARTED_BY")))

    module.create_app = App
    monkeypatch.setitem(sys.modules, name, module)
    return module


@pytest.fixture
def launcher(tmp_path, monkeypatch, fake_server_app, daemon):
    root = tmp_path / "launcher"
    root.mkdir()
    monkeypatch.chdir(tmp_path)
    stand_in = Launcher(root, monkeypatch)
    yield stand_in
    stand_in.end_all()


@pytest.fixture
def pip(launcher, tmp_path, monkeypatch):
    """The stand-in installer next to the stand-in launcher; returns its recorded argument lists."""
    write_fake_pip(launcher.root)
    record = tmp_path / "pip.jsonl"
    monkeypatch.setenv("VT_PIP_RECORD", str(record))
    monkeypatch.setenv("VT_PIP_VERSION_FILE", str(launcher.version_file))

    def calls():
        return [json.loads(line) for line in record.read_text().splitlines()] if record.exists() else []
    return calls


class Tools:
    """Stand-in socket and task tools on a PATH of their own: each prints its given output, exits
    with its given status and notes its call as "name [arg] [arg]"."""

    def __init__(self, folder, monkeypatch):
        self.folder = folder
        self.calls = folder / "calls.log"
        folder.mkdir()
        monkeypatch.setenv("PATH", str(folder))

    def add(self, name, output="", status=0, sleep=None):
        script = self.folder / name
        body = (f"{{ printf '%s' {name}; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; }}"
                f" >> {shlex.quote(str(self.calls))}\n")
        if sleep:
            body += f"exec /bin/sleep {sleep}\n"
        body += f"printf '%s' {shlex.quote(output)}\nexit {status}\n"
        script.write_text("#!/bin/sh\n" + body)
        script.chmod(0o755)

    def called(self):
        return self.calls.read_text().splitlines() if self.calls.exists() else []


@pytest.fixture
def tools(tmp_path, monkeypatch):
    return Tools(tmp_path / "bin", monkeypatch)

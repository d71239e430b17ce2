"""Start-up and shut-down through the launcher, python -m vantrel_anpr.server, in a child process."""

import asyncio
import base64
import contextlib
import importlib.util
import json
import signal
import socket
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pytest

from support.child_process import child_env
from support.history_shapes import (DAMAGED, FOREIGN, LOCKED, NOT_A_DATABASE, NOT_REGULAR, damaged_database,
                                    foreign_database, locked, pipe)
from support.ports import free_port

TESTS = Path(__file__).resolve().parents[1]


def launch(children, home, port, *extra, stand_ins=True, env_extra=None):
    env = child_env(HOME=str(home), VANTREL_MODEL_SERVER_URL="http://127.0.0.1:9", PYTHONUNBUFFERED="1",
                    **(env_extra or {}))
    command = ([sys.executable, str(TESTS / "support" / "launcher_stand_ins.py")] if stand_ins
               else [sys.executable, "-m", "vantrel_anpr.server"])
    return children.start(command + ["--host", "127.0.0.1", "--port", str(port), *extra], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def wait_for_health(port, process, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        assert process.poll() is None, process.communicate()
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/health?pretty=false", timeout=2) as reply:
                return json.load(reply)
        except OSError:
            time.sleep(0.05)
    raise TimeoutError("the server did not answer")


def stop(process, sig=signal.SIGTERM):
    process.send_signal(sig)
    out, err = process.communicate(timeout=30)
    return process.returncode, out, err


@pytest.fixture
def config_file(home):
    path = home / "custom.yaml"
    path.write_text("server:\n  threads: 2\nhealth:\n  enabled: false\nmmc:\n  enabled: true\n  backend: local\n")
    return path


def lines_with(out, *texts):
    return [next(i for i, line in enumerate(out.splitlines()) if text in line) for text in texts]


def test_start_up_and_sigterm(children, home, config_file):
    port = free_port()
    process = launch(children, home, port, "--config", str(config_file))
    health = wait_for_health(port, process)
    assert (health["models_loaded"], health["port"], health["threads"]) == (True, port, 2)
    assert health["mmc_available"] is True
    config_dir = home / ".vantrel"
    assert (config_dir / "logs").is_dir() and (config_dir / "results").is_dir()
    assert (config_dir / "server_history.db").is_file()
    status, out, err = stop(process)
    assert status == 0, err
    assert f"Server ready on 127.0.0.1:{port} (threads=2, backend=cpu)" in out
    ready, closed, last = lines_with(out, "Server ready on", "stand-in client closed", "Server shutting down")
    assert ready < closed < last
    assert out.splitlines()[-1].endswith("[i] Server shutting down")


async def recognize_over_mcp(port):
    import mcp

    async with mcp.Client(f"http://127.0.0.1:{port}/mcp") as client:
        return await client.call_tool("recognize_image", {"image_base64": base64.b64encode(b"\xff\xd8").decode()})


def test_failed_model_load_is_logged_before_the_ready_line(children, home, config_file):
    port = free_port()
    process = launch(children, home, port, "--config", str(config_file), env_extra={"STAND_IN_MODELS": "fail"})
    health = wait_for_health(port, process)
    assert (health["models_loaded"], health["status"], health["backend_active"]) == (False, "degraded", None)
    if importlib.util.find_spec("mcp"):
        result = asyncio.run(recognize_over_mcp(port))
        assert result.is_error and result.content[0].text.startswith("503: Models not loaded.")
    status, out, _ = stop(process, signal.SIGINT)
    assert status == 0
    failed, ready = lines_with(out, "[x] Failed to load models: Model load failed (dv16)", "[+] Server ready on")
    assert failed < ready
    assert "Server shutting down" in out.splitlines()[-1]


@pytest.mark.parametrize("port", ["taken", 70000, -1])
def test_a_port_it_cannot_bind_ends_it_at_once(children, home, port):
    """A port that another program holds, or one outside 0-65535, never wrapped."""
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        error = "bind(): port must be 0-65535."
        if port == "taken":
            port = taken.getsockname()[1]
            error = f"[Errno 98] error while attempting to bind on address ('127.0.0.1', {port}): address already in use"
        process = launch(children, home, port, stand_ins=False)
        out, err = process.communicate(timeout=60)
    assert process.returncode == 1
    assert err.strip().splitlines() == [f"Error: {error}"]
    assert "Loading detector" not in out


# A history file that the server cannot use (made at a path, or the configuration itself), and the
# words for it.
UNUSABLE_HISTORY = {
    "the configuration": (None, NOT_A_DATABASE),
    "a damaged database": (damaged_database, DAMAGED),
    "another program's detections": (foreign_database, FOREIGN),
    "a pipe": (pipe, NOT_REGULAR),
}


@pytest.mark.parametrize("history", list(UNUSABLE_HISTORY) + ["a locked database"])
def test_a_history_file_it_cannot_use_ends_it_at_once(children, home, history):
    config = home / "custom.yaml"
    with contextlib.ExitStack() as stack:
        if history == "a locked database":
            path, why = home / "locked.db", LOCKED
            stack.enter_context(locked(path))
        else:
            make, why = UNUSABLE_HISTORY[history]
            path = make(home / "history.db") if make else config
        config.write_text(f"storage:\n  database: {path}\n")
        process = launch(children, home, free_port(), "--config", str(config), stand_ins=False)
        out, err = process.communicate(timeout=60)
    assert process.returncode == 1
    assert err.strip().splitlines() == [f"Error: storage.database: cannot open the database '{path}': {why}"]
    assert "Loading detector" not in out


def test_default_configuration_and_options(children, home):
    port = free_port()
    process = launch(children, home, port, stand_ins=False)
    health = wait_for_health(port, process)
    assert (health["host"], health["port"], health["threads"], health["models_loaded"]) == ("127.0.0.1", port, 4, False)
    status, out, _ = stop(process)
    assert status == 0 and "[x] Failed to load models: " in out

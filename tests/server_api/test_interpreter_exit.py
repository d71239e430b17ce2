"""The interpreter ends while the server serves on a daemon thread, or right after work that left
native threads behind (worker pools, model sessions, a thread in a native stretch): the process
exits with its normal status, the server stops in order first, and the history database is left
sound, with no journal and no temporary file behind."""

import contextlib
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

from support.child_process import child_env

TESTS = Path(__file__).resolve().parents[1]

# What every child program starts with: the server module, a quiet configuration, generated
# models, and serving on a daemon thread until /api/health answers.
PRELUDE = '''
import io, sys, threading, time
import httpx
import numpy as np
from PIL import Image
import vantrel_anpr
import vantrel_anpr.vantrel_anpr_server_app as server
from support.realistic_models import build_models
from support.server_app import quiet_config

def serve_on_daemon_thread(config):
    app = server.create_app(config)
    threading.Thread(target=app.serve, args=("127.0.0.1", 0), name="serving", daemon=True).start()
    deadline = time.monotonic() + 60
    while not app.serving:
        if time.monotonic() > deadline:
            sys.exit("the server did not start")
        time.sleep(0.01)
    http = httpx.Client(base_url=f"http://127.0.0.1:{app.port}", timeout=30)
    assert http.get("/api/health").status_code == 200
    return http

def generated_models():
    return build_models(sys.argv[1], [(100, 200, 300, 260)], 640, 480, realistic=False)

def with_generated_models():
    detector, reader = generated_models()
    vantrel_anpr.vt_anpr_detector_v16 = lambda name, backend="cpu", conf_thres=0.25, iou_thres=0.5: detector
    vantrel_anpr.vt_anpr_ocr_v16 = lambda name, region="univ", backend="cpu": reader

def picture():
    return np.full((480, 640, 3), 30, np.uint8)

def jpeg():
    out = io.BytesIO()
    Image.fromarray(picture()).save(out, "JPEG")
    return out.getvalue()
'''

SERVING = {
    "idle": '''
http = serve_on_daemon_thread(quiet_config())
''',
    "health monitor": '''
config = quiet_config()
config["health"].update(enabled=True, interval=0.02, max_failures=1)
http = serve_on_daemon_thread(config)
''',
    "event stream": '''
http = serve_on_daemon_thread(quiet_config())
opened = http.stream("GET", "/api/events")
assert next(opened.__enter__().iter_bytes()).startswith(b"event: connected")
''',
    "mcp session": '''
http = serve_on_daemon_thread(quiet_config())
accept = {"Accept": "application/json, text/event-stream"}
hello = {"protocolVersion": "2025-03-26", "capabilities": {}, "clientInfo": {"name": "exit", "version": "1"}}
reply = http.post("/mcp/", headers=accept, json={"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": hello})
assert reply.status_code == 200, reply.text
session = {**accept, "Mcp-Session-Id": reply.headers["mcp-session-id"]}
initialized = {"jsonrpc": "2.0", "method": "notifications/initialized"}
assert http.post("/mcp/", headers=session, json=initialized).status_code == 202
opened = http.stream("GET", "/mcp/", headers={**session, "Accept": "text/event-stream"})
assert opened.__enter__().status_code == 200
''',
    "after a recognition": '''
with_generated_models()
http = serve_on_daemon_thread(quiet_config())
reply = http.post("/api/anpr/binary", content=jpeg(), params={"pretty": "false"}).json()
assert reply["success"] and [p["plate_text"] for p in reply["results"]] == ["AB123"], reply
''',
}

WITHOUT_SERVER = {
    "one-call recognition": '''
detector, reader = generated_models()
result = vantrel_anpr.vantrel_anpr_from_cv2(detector, reader, picture())
assert [p["ocr"] for p in result["results"]] == ["AB123"], result
''',
    # The start-up sequence entered through lifespan(), as another ASGI server would, and never
    # left: the health monitor and the MCP loop still run.
    "lifespan entered": '''
import asyncio
config = quiet_config()
config["health"].update(enabled=True, interval=0.02, max_failures=1)
app = server.create_app(config)

async def enter():
    await server.lifespan(app).__aenter__()

asyncio.run(enter())
''',
    # A daemon thread of the program's own that is inside a native stretch without the GIL when
    # the interpreter finalizes: Python no longer lets it take the GIL back.
    "daemon thread in native code": '''
detector, reader = generated_models()
image = np.full((1080, 1920, 3), 30, np.uint8)
running = threading.Event()

def preprocess_for_ever():
    while True:
        detector._preprocess(image)
        running.set()

threading.Thread(target=preprocess_for_ever, daemon=True).start()
assert running.wait(60)
''',
}


def run_program(body, home, models):
    """Runs PRELUDE + `body` in a child interpreter that ends when the body does."""
    env = child_env(TESTS, HOME=str(home), VANTREL_MODEL_SERVER_URL="http://127.0.0.1:9", PYTHONUNBUFFERED="1")
    # subprocess.run kills the child when the wait fails, whatever the reason.
    return subprocess.run([sys.executable, "-c", PRELUDE + body, str(models)], env=env, capture_output=True,
                          text=True, timeout=300)


def assert_ended_normally(done):
    assert done.returncode == 0, done.stderr
    assert "terminate called" not in done.stderr


def assert_nothing_half_written(config_dir):
    files = [path for path in config_dir.rglob("*") if path.is_file()]
    assert not [path for path in files if path.name.startswith(".") or path.name.endswith("-journal")]
    with contextlib.closing(sqlite3.connect(config_dir / "server_history.db")) as db:
        assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        return db.execute("SELECT COUNT(*) FROM detections").fetchone()[0]


@pytest.mark.parametrize("scenario", list(SERVING))
def test_exit_while_serving_on_a_daemon_thread(scenario, home, tmp_path):
    if scenario == "mcp session":
        pytest.importorskip("mcp")
    done = run_program(SERVING[scenario], home, tmp_path / "models")
    assert_ended_normally(done)
    # The exit ran the stop sequence to its end: the MCP session manager was left in order too.
    assert "Exception ignored" not in done.stderr, done.stderr
    assert done.stdout.splitlines()[-1].endswith("[i] Server shutting down"), done.stdout
    recognitions = assert_nothing_half_written(home / ".vantrel")
    assert recognitions == (1 if scenario == "after a recognition" else 0)


@pytest.mark.parametrize("scenario", list(WITHOUT_SERVER))
def test_exit_with_native_threads_warm(scenario, home, tmp_path):
    done = run_program(WITHOUT_SERVER[scenario], home, tmp_path / "models")
    assert_ended_normally(done)

"""The interpreter ends while the server serves on a daemon thread, or right after work that left
native threads behind (worker pools, model sessions, a thread in a native stretch, a download):
the process exits with its normal status, the server stops in order first, and the history
database is left sound, with no journal and no temporary file behind. A server on a thread that
outlives the main script goes on recognising until it is stopped; a forked child owns none of its
parent's activities."""

import asyncio
import base64
import contextlib
import io
import json
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
from pathlib import Path

import httpx
import numpy as np
import pytest
from PIL import Image

from support import cli_demo
from support.child_process import child_env
from support.exit_programs import (TESTS, assert_ended_normally, printed_port, run_program, start_program,
                                   wait_for)
from support.http_double import HttpDouble, Reply
from support.model_server import ModelServer
from support.ports import free_port
from support.raw_http import Connection

SERVING = {
    "idle": '''
http = serve_on_thread(quiet_config())
''',
    "health monitor": '''
config = quiet_config()
config["health"].update(enabled=True, interval=0.02, max_failures=1)
http = serve_on_thread(config)
''',
    "event stream": '''
http = serve_on_thread(quiet_config())
opened = http.stream("GET", "/api/events")
assert next(opened.__enter__().iter_bytes()).startswith(b"event: connected")
''',
    "mcp session": '''
http = serve_on_thread(quiet_config())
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
http = serve_on_thread(quiet_config())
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


def jpeg_picture():
    out = io.BytesIO()
    Image.fromarray(np.full((480, 640, 3), 30, np.uint8)).save(out, "JPEG")
    return out.getvalue()


def recognitions(port, count):
    with httpx.Client(base_url=f"http://127.0.0.1:{port}", timeout=60) as http:
        return [http.post("/api/anpr/binary", content=jpeg_picture(), params={"pretty": "false"}).json()
                for _ in range(count)]


# The main script ends while the server serves on a thread that keeps the process alive: its own
# (not a daemon), or a daemon one beside a camera loop of the program's that runs until its input
# ends. The interpreter has begun to exit meanwhile (Python's own thread pools are shut down).
OUTLIVES_SCRIPT = {
    "serving thread": '''
with_generated_models()
http = serve_on_thread(quiet_config(), daemon=False)
print("port", http.base_url.port)
''',
    "camera loop": '''
with_generated_models()
http = serve_on_thread(quiet_config())
threading.Thread(target=sys.stdin.read, name="camera").start()
print("port", http.base_url.port)
''',
}


@pytest.mark.parametrize("scenario", list(OUTLIVES_SCRIPT))
def test_server_recognises_after_the_main_script_ends(scenario, children, home, tmp_path):
    proc, printed = start_program(children, OUTLIVES_SCRIPT[scenario], home, tmp_path / "models")
    port = printed_port(proc, printed)
    time.sleep(1)  # the main thread has long left the script, its interpreter is in its exit
    for reply in recognitions(port, 3):
        assert reply["success"] and [p["plate_text"] for p in reply["results"]] == ["AB123"], reply
    if scenario == "serving thread":
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(60) == -signal.SIGTERM
        return
    proc.stdin.close()  # the camera loop ends, then the interpreter
    assert proc.wait(120) == 0, printed()
    out, err = printed()
    assert "Exception ignored" not in err and out.splitlines()[-1].endswith("[i] Server shutting down"), (out, err)
    assert assert_nothing_half_written(home / ".vantrel") == 3


async def mcp_calls(url, calls):
    """The results of the MCP tool calls (name, arguments), made in order in one session."""
    import mcp
    async with mcp.Client(f"{url}/mcp") as client:
        return [await client.call_tool(name, arguments) for name, arguments in calls]


def test_mcp_tools_work_after_the_main_script_ends(children, home, tmp_path):
    pytest.importorskip("mcp")
    with HttpDouble() as images:
        images.routes["/car.jpg"] = Reply(200, cli_demo.SAMPLE.read_bytes(), {"Content-Type": "image/jpeg"})
        body = f'''
with_generated_models()
server._set_url_network(resolve=lambda host: ["93.184.216.34"],
                        connect=lambda address: "127.0.0.1:{images.server.server_address[1]}")
http = serve_on_thread(quiet_config(), daemon=False)
print("port", http.base_url.port)
sys.stdin.read()  # until the test has used the tools once
'''
        proc, printed = start_program(children, body, home, tmp_path / "models")
        url = f"http://127.0.0.1:{printed_port(proc, printed)}"
        before = asyncio.run(mcp_calls(url, [("search_history", {}), ("list_watchlist", {})]))
        proc.stdin.close()
        time.sleep(1)  # the main thread has long left the script, its interpreter is in its exit
        added, fetched, found, statistics, listed, alerts = asyncio.run(mcp_calls(url, [
            ("add_to_watchlist", {"plate": "AB123", "label": "gate"}),
            ("recognize_image_url", {"url": "http://images.test/car.jpg"}),
            ("search_history", {"q": "AB123"}), ("get_statistics", {}), ("list_watchlist", {}),
            ("recent_alerts", {})]))
        entry = json.loads(added.content[0].text)
        (removed,) = asyncio.run(mcp_calls(url, [("remove_from_watchlist", {"watchlist_id": entry["id"]})]))
    results = [*before, added, fetched, found, statistics, listed, alerts, removed]
    assert [result.content[0].text for result in results if result.is_error] == []
    assert [p["plate_text"] for p in json.loads(fetched.content[0].text)["results"]] == ["AB123"]
    assert [alert["plate"] for alert in json.loads(alerts.content[0].text)["alerts"]] == ["AB123"]
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(60) == -signal.SIGTERM


# A program that serves on a daemon thread, has recognised once (so that the worker pool has a
# worker), and ends its main script when the test closes its input.
RECOGNISED_ONCE = '''
with_generated_models()
http = serve_on_thread(quiet_config())
assert http.post("/api/anpr/binary", content=jpeg()).json()["success"]
print("port", http.base_url.port)
sys.stdin.read()
'''


def stopped_accepting(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
    except ConnectionRefusedError:
        return True
    return False


def rest_recognition(http):
    """A recognition over REST: its target, headers and body, and the result in its reply's body."""
    return "/api/anpr/binary?pretty=false", {"Content-Type": "image/jpeg"}, jpeg_picture(), json.loads


def mcp_recognition(http):
    """A call of the MCP tool recognize_image in a session opened on `http`, as recognition()."""
    accept = {"Accept": "application/json, text/event-stream"}
    hello = {"protocolVersion": "2025-03-26", "capabilities": {}, "clientInfo": {"name": "exit", "version": "1"}}
    opened = http.post("/mcp/", headers=accept, json={"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": hello})
    session = {**accept, "Mcp-Session-Id": opened.headers["mcp-session-id"]}
    assert http.post("/mcp/", headers=session, json={"jsonrpc": "2.0", "method": "notifications/initialized"}).status_code == 202
    arguments = {"image_base64": base64.b64encode(jpeg_picture()).decode()}
    call = {"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "recognize_image", "arguments": arguments}}

    def result(body):
        (event,) = [line[len(b"data: "):] for line in body.splitlines() if line.startswith(b"data: ")]
        outcome = json.loads(event)["result"]
        assert not outcome.get("isError"), outcome
        return json.loads(outcome["content"][0]["text"])
    return "/mcp/", {**session, "Content-Type": "application/json"}, json.dumps(call).encode(), result


# The main script ends while a client sends a recognition: its head is in (the server has asked for
# the body) and half its body. The exit stops the server as SIGTERM does: what it accepted is
# recognised, answered and stored before the worker pool closes.
@pytest.mark.parametrize("run", range(3))
@pytest.mark.parametrize("recognition", [rest_recognition, mcp_recognition], ids=["REST", "MCP tool"])
def test_exit_answers_a_request_half_sent_when_the_script_ended(recognition, run, children, home, tmp_path):
    if recognition is mcp_recognition:
        pytest.importorskip("mcp")
    proc, printed = start_program(children, RECOGNISED_ONCE, home, tmp_path / "models")
    port = printed_port(proc, printed)
    with httpx.Client(base_url=f"http://127.0.0.1:{port}", timeout=30) as http:
        target, headers, body, result_of = recognition(http)
    head = "".join(f"{name}: {value}\r\n" for name, value in headers.items())
    head = (f"POST {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{head}Content-Length: {len(body)}\r\n"
            "Expect: 100-continue\r\n\r\n").encode()
    with Connection(f"http://127.0.0.1:{port}", timeout=60) as client:
        assert client.send(head)
        # The server has read the head once it asks for the body.
        interim = b""
        while len(interim) < len(b"HTTP/1.1 100 Continue\r\n\r\n"):
            interim += client.sock.recv(64)
        assert interim == b"HTTP/1.1 100 Continue\r\n\r\n"
        assert client.send(body[:len(body) // 2])
        proc.stdin.close()  # the main script ends
        wait_for(lambda: stopped_accepting(port), "stop of the server")
        assert client.send(body[len(body) // 2:])
        reply = client.reply()
    result = result_of(reply.body)
    assert (reply.status, result["success"]) == (200, True), result
    assert [p["plate_text"] for p in result["results"]] == ["AB123"] and result["detection_id"], result
    assert proc.wait(120) == 0, printed()
    out, err = printed()
    assert "Exception ignored" not in err and out.splitlines()[-1].endswith("[i] Server shutting down"), (out, err)
    assert assert_nothing_half_written(home / ".vantrel") == 2


DOWNLOADED = "v16/vantrel_anpr_d_v16_320p_fp32.dat"


@pytest.fixture
def slow_models(tmp_path):
    """The model server with the generated models (the 320p detector a copy of the 640p one), sending
    every body at 40 bytes a second (a minute for a model) once `slow` is called."""
    cli_demo.write_models(tmp_path / "models")
    (tmp_path / "models" / DOWNLOADED).write_bytes((tmp_path / "models" / cli_demo.DETECTOR_FILE).read_bytes())
    with ModelServer(tmp_path / "models") as models:
        models.slow = lambda: models.set_mode("slow", rate=40)
        yield models


def downloading(models, name):
    return lambda: ("GET", "/" + name) in models.requests


def assert_no_model_kept(home, name):
    cache = home / ".vantrel" / "vantrel_anpr_data"
    assert not [path for path in cache.rglob("*") if Path(name).name in path.name]


def assert_ended_within(proc, printed, seconds):
    """The process ends well before the exit's 60-second wait for what still runs would."""
    try:
        status = proc.wait(seconds)
    except subprocess.TimeoutExpired:
        pytest.fail(f"still running after {seconds} s: {printed()}")
    out, err = printed()
    assert status == 0, (out, err)
    assert "FATAL" not in err and "terminate called" not in err, err


@pytest.mark.parametrize("stop", ["SIGTERM", "Ctrl-C"])
def test_stop_while_a_new_model_downloads(stop, children, home, tmp_path, slow_models):
    port = free_port()
    config = tmp_path / "server_config.yaml"
    config.write_text(f"server:\n  host: 127.0.0.1\n  port: {port}\nhealth:\n  enabled: false\nmmc:\n  enabled: false\n")
    env = child_env(TESTS, HOME=str(home), VANTREL_MODEL_SERVER_URL=slow_models.url, PYTHONUNBUFFERED="1")
    out, err = tmp_path / "out.txt", tmp_path / "err.txt"
    with out.open("w") as stdout, err.open("w") as stderr:
        proc = children.start([sys.executable, "-m", "vantrel_anpr.server", "--host", "127.0.0.1", "--port", str(port),
                               "--config", str(config)], env=env, stdout=stdout, stderr=stderr)
    printed = lambda: (out.read_text(), err.read_text())  # noqa: E731
    http = httpx.Client(base_url=f"http://127.0.0.1:{port}", timeout=60)

    def models_loaded():
        try:
            return http.get("/api/health").json()["models_loaded"]
        except httpx.HTTPError:
            return proc.poll() is not None
    wait_for(models_loaded, "server")
    slow_models.slow()

    def change_models():
        with contextlib.suppress(httpx.HTTPError):
            http.put("/api/models", json={"detector_model": "320p_fp32"})
    threading.Thread(target=change_models, daemon=True).start()
    wait_for(downloading(slow_models, DOWNLOADED), "download")
    if stop == "SIGTERM":
        proc.send_signal(signal.SIGTERM)
    else:
        os.killpg(proc.pid, signal.SIGINT)
    assert_ended_within(proc, printed, 30)
    assert_no_model_kept(home, DOWNLOADED)


def test_script_ends_during_the_first_download(children, home, tmp_path, slow_models):
    slow_models.slow()
    body = '''
app = server.create_app(quiet_config())
threading.Thread(target=app.serve, args=("127.0.0.1", 0), name="serving", daemon=True).start()
sys.stdin.read()  # until the test sees the download begin
'''
    proc, printed = start_program(children, body, home, tmp_path / "unused", VANTREL_MODEL_SERVER_URL=slow_models.url)
    wait_for(downloading(slow_models, cli_demo.DETECTOR_FILE), "download")
    proc.stdin.close()
    assert_ended_within(proc, printed, 30)
    assert_no_model_kept(home, cli_demo.DETECTOR_FILE)


def test_a_daemon_thread_downloading_at_exit_ends_silently(children, home, tmp_path, slow_models):
    slow_models.slow()
    body = '''
threading.Thread(target=vantrel_anpr.vt_anpr_detector_v16, args=("640p_fp32",), daemon=True).start()
sys.stdin.read()  # until the test sees the download begin
'''
    proc, printed = start_program(children, body, home, tmp_path / "unused", VANTREL_MODEL_SERVER_URL=slow_models.url)
    wait_for(downloading(slow_models, cli_demo.DETECTOR_FILE), "download")
    proc.stdin.close()
    assert_ended_within(proc, printed, 30)
    assert printed()[1] == ""


# Daemon threads of the program's that read pictures through Pillow in a loop while the main script
# returns; each case several times.
PILLOW_READS = {
    "GIF file": "source = saved('GIF')\nread = lambda: vantrel_anpr.vantrel_anpr_from_image_file(detector, reader, source)",
    "TGA file": "source = saved('TGA')\nread = lambda: vantrel_anpr.vantrel_anpr_from_image_file(detector, reader, source)",
    "Pillow image": "source = saved('GIF')\n"
                    "read = lambda: vantrel_anpr_sdk.vantrel_anpr_from_pil(detector, reader, Image.open(source))",
}


@pytest.mark.parametrize("run", range(4))
@pytest.mark.parametrize("case", list(PILLOW_READS))
def test_exit_while_threads_read_pictures_through_pillow(case, run, home, tmp_path):
    body = '''
from vantrel_anpr import vantrel_anpr_sdk
detector, reader = generated_models()

def saved(kind):
    name = f"{sys.argv[1]}/picture.{kind.lower()}"
    Image.fromarray(picture()).save(name, kind)
    return name

''' + PILLOW_READS[case] + '''
read()
started = threading.Barrier(9)

def read_for_ever():
    started.wait()
    while True:
        read()

for _ in range(8):
    threading.Thread(target=read_for_ever, daemon=True).start()
started.wait()
time.sleep(0.2)
'''
    done = run_program(body, home, tmp_path)
    assert_ended_normally(done)


def test_forked_child_owns_no_activity_of_its_parent(home, tmp_path):
    body = '''
import os
http = serve_on_thread(quiet_config())
pid = os.fork()
if pid == 0:
    sys.exit(0)
deadline = time.monotonic() + 20
while os.waitpid(pid, os.WNOHANG) == (0, 0):
    if time.monotonic() > deadline:
        os.kill(pid, 9)
        sys.exit("the forked child did not end")
    time.sleep(0.02)
'''
    done = run_program(body, home, tmp_path / "models")
    assert_ended_normally(done)
    assert done.stdout.splitlines()[-1].endswith("[i] Server shutting down"), done.stdout

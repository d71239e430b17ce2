"""A server stops while a recognition waits on an outgoing transfer that never ends in time (a
vehicle-attribute service trickling its reply, a slow on-device model server, a slow picture
server): on SIGTERM, on Ctrl-C and at the end of the main script when it serves on a daemon
thread. At the grace's end the transfer is cut, the recognition ends as it would for a service that
failed, its client is answered with what was stored, and the process ends soon after."""

import asyncio
import contextlib
import io
import json
import os
import signal
import socket
import sqlite3
import subprocess
import threading

import httpx
import numpy as np
import pytest
from PIL import Image

from support import cli_demo
from vantrel_anpr import vantrel_anpr_server_daemon as daemon
from support.exit_programs import start_program, wait_for, wait_for_line
from support.fake_llama_server import install_program, read_log
from support.http_double import HttpDouble, Reply
from support.ports import free_port

# The vehicle-attribute client comes once the application serves; "port N" tells the test.
BODY = '''
from vantrel_anpr import vantrel_anpr_mmc, vantrel_anpr_mmc_local
with_generated_models()
server._set_url_network(resolve=lambda host: ["93.184.216.34"], connect=lambda address: "127.0.0.1:{images}")
vantrel_anpr_mmc._MMC_URL = "{cloud}"
app = server.create_app(quiet_config())

def when_serving():
    while not app.serving:
        time.sleep(0.01)
    server.state.mmc = {client}
    print("port", app.port)
'''

# Serving on the main thread, where SIGTERM and Ctrl-C stop it; or on a daemon thread while the main
# script waits for its input to end.
ON_MAIN_THREAD = '''
threading.Thread(target=when_serving, daemon=True).start()
app.serve("127.0.0.1", 0)
'''
ON_DAEMON_THREAD = '''
threading.Thread(target=app.serve, args=("127.0.0.1", 0), name="serving", daemon=True).start()
when_serving()
sys.stdin.read()
'''

CLIENTS = {
    "cloud": 'vantrel_anpr_mmc._create_mmc_trusted("user", "signature")',
    "on-device": 'vantrel_anpr_mmc_local.vt_anpr_mmc_local(server_url="http://127.0.0.1:{llama}")',
    "picture fetch": "None",
}
CUT = "Transfer cancelled: the server is stopping"
# Where the recognition goes, and the failure noted with its plates (none are stored when the
# picture never arrives).
REQUESTS = {
    "cloud": ("/api/anpr/mmc/binary", f"Request failed: {CUT}"),
    "on-device": ("/api/anpr/mmc/binary", f"OSError: {CUT}"),
    "picture fetch": ("/api/anpr/url", None),
}
# A reply whose bytes come a second apart: far longer in all than any time-out of the server's.
TRICKLED = b" " * 600 + b"{}"
# Longer than any wait of the server's or of the test's.
SLOW = 300

# How each stop reaches the program, and how it serves for that stop.
STOPS = {
    "SIGTERM": (ON_MAIN_THREAD, lambda proc: proc.send_signal(signal.SIGTERM)),
    "Ctrl-C": (ON_MAIN_THREAD, lambda proc: os.killpg(proc.pid, signal.SIGINT)),
    "end of the main script": (ON_DAEMON_THREAD, lambda proc: proc.stdin.close()),
    # `vt-anpr server stop`: SIGTERM, then waiting for the process to end.
    "daemon's stop": (ON_MAIN_THREAD, lambda proc: daemon._kill_pid_with_signal(proc.pid)),
}
# The stop's grace is 5 s; the cut requests then have a short while to write their replies.
ENDS_WITHIN = 12
# The interpreter's exit is tried more than once, as what runs when it comes varies.
RUNS = {"SIGTERM": 1, "Ctrl-C": 1, "end of the main script": 2, "daemon's stop": 1}
CASES = [pytest.param(stop, backend, id=f"{stop}-{backend}-{run}")
         for stop in STOPS for backend in CLIENTS for run in range(RUNS[stop])]


@pytest.fixture
def llama(children, tmp_path):
    """A model server on 127.0.0.1 whose chat replies come only after minutes; (port, its log)."""
    log, replies = tmp_path / "llama.log", tmp_path / "replies.json"
    replies.write_text(json.dumps([{"content": "{}", "delay": SLOW}]))
    port = free_port()
    env = dict(os.environ, FAKE_LLAMA_LOG=str(log), FAKE_LLAMA_REPLIES=str(replies))
    children.start([str(install_program(tmp_path / "prog")), "--port", str(port)], env=env)

    def listening():
        with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), 0.2):
            return True
    wait_for(listening, "model server")
    return port, log


@pytest.fixture
def stand_ins():
    """The vehicle-attribute service, trickling its reply, and the picture server, answering only
    after minutes."""
    with HttpDouble() as cloud, HttpDouble() as images:
        cloud.routes["/v1/mmc/anpr"] = Reply(200, TRICKLED, {"Content-Type": "application/json"}, trickle=1)
        images.routes["/plate.jpg"] = Reply(200, jpeg(), {"Content-Type": "image/jpeg"}, delay=SLOW)
        yield cloud, images


def jpeg():
    out = io.BytesIO()
    Image.fromarray(np.full((480, 640, 3), 30, np.uint8)).save(out, "JPEG")
    return out.getvalue()


def stored_rows(home):
    """(plates, the vehicle-attribute failure) of each stored recognition."""
    with contextlib.closing(sqlite3.connect(home / ".vantrel" / "server_history.db")) as db:
        rows = db.execute("SELECT plates, mmc_data FROM detections").fetchall()
    return [(json.loads(plates), json.loads(mmc)["meta"].get("mmc_error")) for plates, mmc in rows]


def recognise(port, path, replies):
    """Posts a recognition to `path` and appends its reply, or the failure to get one, to `replies`."""
    with httpx.Client(base_url=f"http://127.0.0.1:{port}", timeout=120) as http:
        try:
            if path == "/api/anpr/url":
                replies.append(http.post(path, json={"url": "http://images.test/plate.jpg"}))
            else:
                replies.append(http.post(path, content=jpeg()))
        except httpx.HTTPError as e:
            replies.append(e)


def told(reply):
    """What the client was told, in the shape of a stored row; None when nothing was stored."""
    assert reply.status_code == 200, reply.text
    body = reply.json()
    if not body["success"]:
        assert CUT in body["error"], body
        return None
    return [plate["plate_text"] for plate in body["results"]], body["mmc_error"]


@pytest.mark.parametrize(("stop", "backend"), CASES)
def test_a_stop_during_a_transfer_answers_what_it_stored(stop, backend, children, home, tmp_path, stand_ins,
                                                          request):
    cloud, images = stand_ins
    llama_port, llama_log = request.getfixturevalue("llama") if backend == "on-device" else (None, None)
    serving, stop_it = STOPS[stop]
    client = CLIENTS[backend].format(llama=llama_port)
    body = BODY.format(images=images.server.server_address[1], cloud=cloud.url + "/v1/mmc/anpr", client=client)
    proc, printed = start_program(children, body + serving, home, tmp_path / "models")
    port = int(wait_for_line(proc, printed, "port ").split()[1])
    path, noted = REQUESTS[backend]
    replies = []
    asking = threading.Thread(target=recognise, args=(port, path, replies), daemon=True)
    asking.start()
    transfer_began = {"cloud": lambda: cloud.requests, "picture fetch": lambda: images.requests,
                      "on-device": lambda: [e for e in read_log(llama_log) if e["event"] == "chat"]}[backend]
    wait_for(lambda: transfer_began() or proc.poll() is not None, "outgoing transfer")
    stop_it(proc)
    try:
        status = proc.wait(ENDS_WITHIN)
    except subprocess.TimeoutExpired:
        pytest.fail(f"still running {ENDS_WITHIN} s after the stop: {printed()}")
    asking.join(30)
    out, err = printed()
    assert status == 0, (out, err)
    assert "terminate called" not in err and "Fatal Python error" not in err, err
    assert "[i] Server shutting down" in out, out
    (reply,) = replies
    assert isinstance(reply, httpx.Response), f"no reply: {reply!r}"
    # The plates are kept and the cut transfer is noted as any failed one is; the client is told so.
    expected = [(["AB123"], noted)] if noted else []
    assert stored_rows(home) == expected
    assert [told(reply)] == (expected or [None])


def test_every_recognition_held_at_the_stop_is_answered_as_stored(children, home, tmp_path, stand_ins):
    """More recognitions than the pool has workers wait on the trickling service when SIGTERM comes:
    each client gets its reply, and the rows stored are those the clients were told of."""
    cloud, images = stand_ins
    body = BODY.format(images=images.server.server_address[1], cloud=cloud.url + "/v1/mmc/anpr",
                       client=CLIENTS["cloud"]) + ON_MAIN_THREAD
    proc, printed = start_program(children, body, home, tmp_path / "models")
    port = int(wait_for_line(proc, printed, "port ").split()[1])
    replies = []
    asking = [threading.Thread(target=recognise, args=(port, "/api/anpr/mmc/binary", replies), daemon=True)
              for _ in range(10)]
    for thread in asking:
        thread.start()
    wait_for(lambda: len(cloud.requests) == 4 or proc.poll() is not None, "a transfer on each worker")
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(ENDS_WITHIN) == 0, printed()
    for thread in asking:
        thread.join(30)
    assert [reply for reply in replies if not isinstance(reply, httpx.Response)] == []
    assert sorted(told(reply) for reply in replies) == sorted(stored_rows(home))
    assert len(replies) == 10


async def mcp_call(url, name, arguments, results):
    """Appends the tool call's result to `results`; what fails once the server has gone (the
    session's end) is no concern of the call's."""
    import mcp
    with contextlib.suppress(Exception):
        async with mcp.Client(f"{url}/mcp") as client:
            await client.list_tools()  # the client checks results against the tools' schemas, asked once
            results.append(await client.call_tool(name, arguments))


def test_sigterm_lets_an_mcp_tool_call_in_progress_answer(children, home, tmp_path):
    """A tool call waits on its picture when the stop comes: it is answered within the grace, as a
    plain request is, and stored."""
    pytest.importorskip("mcp")
    with HttpDouble() as cloud, HttpDouble() as images:
        images.routes["/car.jpg"] = Reply(200, cli_demo.SAMPLE.read_bytes(), {"Content-Type": "image/jpeg"}, delay=2)
        body = BODY.format(images=images.server.server_address[1], cloud=cloud.url, client="None") + ON_MAIN_THREAD
        proc, printed = start_program(children, body, home, tmp_path / "models")
        url = f"http://127.0.0.1:{int(wait_for_line(proc, printed, 'port ').split()[1])}"
        results = []
        calling = threading.Thread(target=lambda: asyncio.run(
            mcp_call(url, "recognize_image_url", {"url": "http://images.test/car.jpg"}, results)), daemon=True)
        calling.start()
        wait_for(lambda: images.requests or proc.poll() is not None, "picture fetch")
        proc.send_signal(signal.SIGTERM)
        calling.join(60)
        assert proc.wait(30) == 0, printed()
    (result,) = results
    assert not result.is_error, result
    assert [p["plate_text"] for p in json.loads(result.content[0].text)["results"]] == ["AB123"]
    with contextlib.closing(sqlite3.connect(home / ".vantrel" / "server_history.db")) as db:
        assert db.execute("SELECT plates FROM detections").fetchall() == [('["AB123"]',)]

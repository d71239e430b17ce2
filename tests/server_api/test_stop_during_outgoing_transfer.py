"""SIGTERM reaches a server while a recognition waits on an outgoing transfer that trickles in (a
vehicle-attribute service, the on-device model server, a picture server): the stop ends within its
grace all the same, and a recognition that had its plates keeps them."""

import asyncio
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

import httpx
import numpy as np
import pytest
from PIL import Image

from support import cli_demo
from support.exit_programs import start_program, wait_for, wait_for_line
from support.fake_llama_server import install_program, read_log
from support.http_double import HttpDouble, Reply
from support.ports import free_port

# Serves on the main thread, where SIGTERM stops it; the vehicle-attribute client comes once it serves.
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

threading.Thread(target=when_serving, daemon=True).start()
app.serve("127.0.0.1", 0)
'''

CLIENTS = {
    "cloud": 'vantrel_anpr_mmc._create_mmc_trusted("user", "signature")',
    "on-device": 'vantrel_anpr_mmc_local.vt_anpr_mmc_local(server_url="http://127.0.0.1:{llama}")',
    "picture fetch": "None",
}
# Where the recognition goes, and the failure noted with its stored plates (none is stored when
# the picture never arrives in full).
REQUESTS = {
    "cloud": ("/api/anpr/mmc/binary", "Request failed: Transfer cancelled: the server is stopping"),
    "on-device": ("/api/anpr/mmc/binary", "OSError: Transfer cancelled: the server is stopping"),
    "picture fetch": ("/api/anpr/url", None),
}
# A reply whose bytes come a second apart: far longer in all than any time-out of the server's.
TRICKLED = b" " * 600 + b"{}"


@pytest.fixture
def llama(children, tmp_path):
    """A model server on 127.0.0.1 whose chat replies trickle in; (port, its log)."""
    log, replies = tmp_path / "llama.log", tmp_path / "replies.json"
    replies.write_text(json.dumps([{"content": " " * 600, "trickle": 1}]))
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
    """The vehicle-attribute service and the picture server, both trickling their replies."""
    with HttpDouble() as cloud, HttpDouble() as images:
        cloud.routes["/v1/mmc/anpr"] = Reply(200, TRICKLED, {"Content-Type": "application/json"}, trickle=1)
        images.routes["/plate.jpg"] = Reply(200, TRICKLED, {"Content-Type": "image/jpeg"}, trickle=1)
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


@pytest.mark.parametrize("backend", list(CLIENTS))
def test_sigterm_during_a_trickling_transfer_ends_within_the_grace(backend, children, home, tmp_path, stand_ins,
                                                                    request):
    cloud, images = stand_ins
    llama_port, llama_log = request.getfixturevalue("llama") if backend == "on-device" else (None, None)
    client = CLIENTS[backend].format(llama=llama_port)
    body = BODY.format(images=images.server.server_address[1], cloud=cloud.url + "/v1/mmc/anpr", client=client)
    proc, printed = start_program(children, body, home, tmp_path / "models")
    port = int(wait_for_line(proc, printed, "port ").split()[1])
    path, stored = REQUESTS[backend]

    def recognise():
        # The stop closes the connection once its grace is over: the reply may never come.
        with contextlib.suppress(httpx.HTTPError), httpx.Client(timeout=120) as http:
            if path == "/api/anpr/url":
                http.post(f"http://127.0.0.1:{port}{path}", json={"url": "http://images.test/plate.jpg"})
            else:
                http.post(f"http://127.0.0.1:{port}{path}", content=jpeg())
    threading.Thread(target=recognise, daemon=True).start()
    transfer_began = {"cloud": lambda: cloud.requests, "picture fetch": lambda: images.requests,
                      "on-device": lambda: [e for e in read_log(llama_log) if e["event"] == "chat"]}[backend]
    wait_for(lambda: transfer_began() or proc.poll() is not None, "outgoing transfer")
    proc.send_signal(signal.SIGTERM)
    try:
        status = proc.wait(20)  # the grace is 5 s; the trickle would go on for ten minutes
    except subprocess.TimeoutExpired:
        pytest.fail(f"still running 20 s after SIGTERM: {printed()}")
    out, err = printed()
    assert status == 0, (out, err)
    assert "terminate called" not in err and "Fatal Python error" not in err, err
    assert "[i] Server shutting down" in out, out
    # The plates are kept; the cut transfer is noted as any failed one is.
    assert stored_rows(home) == ([(["AB123"], stored)] if stored else [])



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
        body = BODY.format(images=images.server.server_address[1], cloud=cloud.url, client="None")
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

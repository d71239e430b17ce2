"""A server stops while a recognition waits on an outgoing transfer that never ends in time (a
vehicle-attribute service trickling its reply, a slow on-device model server, a slow picture
server): on SIGTERM, on Ctrl-C and at the end of the main script when it serves on a daemon
thread. At the grace's end the transfer is cut, the recognition ends as it would for a service that
failed, its client is answered with what was stored, and the process ends soon after. The
recognitions still queued at the grace's end never run, and their clients are answered 503 (an MCP
tool call, the tool's error); those begun are waited for, however long their models take, and
answered with what they stored. A second Ctrl-C or SIGTERM during the stop ends the process as it
ends a plain Python program."""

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
from support.exit_programs import (PRELUDE, SAYS_STOPPING, SERVE_ON_DAEMON_THREAD, SERVE_ON_MAIN_THREAD,
                                   SERVE_UNTIL_SHUTDOWN, ask_to_shut_down, start_program, wait_for, wait_for_line)
from support.fake_llama_server import install_program, read_log
from support.http_double import HttpDouble, Reply
from support.ports import free_port

# The vehicle-attribute client comes once the application serves; "port N" tells the test, and
# "accepted" that `accepted` recognitions have been handed to the worker pool (every request that
# the test counts on has been accepted), after the program has queued a job of its own behind them
# when `program_job` is set. The detector takes `slow` seconds a picture.
BODY = '''
from vantrel_anpr import vantrel_anpr_mmc, vantrel_anpr_mmc_local
with_generated_models({slow})
server._set_url_network(resolve=lambda host: ["93.184.216.34"], connect=lambda address: "127.0.0.1:{images}")
vantrel_anpr_mmc._MMC_URL = "{cloud}"
config = quiet_config()
config["server"]["threads"] = {threads}
app = server.create_app(config)
recognise, begun = server.process_image, []

def counted(*args, **kwargs):
    begun.append(1)
    return recognise(*args, **kwargs)

server.process_image = counted

def accepted():
    """Recognitions begun or waiting: those accepted, but for one on its way to a worker."""
    return len(begun) + (server.executor.waiting if server.executor else 0)

def when_serving():
    while not app.serving:
        time.sleep(0.01)
    server.state.mmc = {client}
    print("port", app.port)
    while accepted() < {accepted}:
        time.sleep(0.01)
    if {program_job}:
        server.executor.submit(print, "the program's job ran")
    print("accepted")
'''


CLIENTS = {
    "cloud": 'vantrel_anpr_mmc._create_mmc_trusted("user", "signature")',
    "on-device": 'vantrel_anpr_mmc_local.vt_anpr_mmc_local(server_url="http://127.0.0.1:{llama}")',
    "picture fetch": "None",
}
CUT = "Transfer cancelled: the server is stopping"
STOPPING = "Server is stopping: the request was not processed."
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
    "SIGTERM": (SERVE_ON_MAIN_THREAD, lambda proc: proc.send_signal(signal.SIGTERM)),
    "Ctrl-C": (SERVE_ON_MAIN_THREAD, lambda proc: os.killpg(proc.pid, signal.SIGINT)),
    "end of the main script": (SERVE_ON_DAEMON_THREAD, lambda proc: proc.stdin.close()),
    # `vt-anpr server stop`: SIGTERM, then waiting for the process to end.
    "daemon's stop": (SERVE_ON_MAIN_THREAD, lambda proc: daemon._kill_pid_with_signal(proc.pid)),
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


def stored_ids(home):
    with contextlib.closing(sqlite3.connect(home / ".vantrel" / "server_history.db")) as db:
        return sorted(row[0] for row in db.execute("SELECT id FROM detections"))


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


def program(stand_ins, client, serving, threads=4, accepted=0, slow=0, program_job=False, setup=""):
    """The program: BODY, then `setup` (what the application gets before it serves), then `serving`."""
    cloud, images = stand_ins
    return BODY.format(images=images.server.server_address[1], cloud=cloud.url + "/v1/mmc/anpr", client=client,
                       threads=threads, accepted=accepted, slow=slow, program_job=program_job) + setup + serving


def told(reply):
    """What the client was told, in the shape of a stored row; None when nothing was stored."""
    if reply.status_code == 503:
        assert reply.json() == {"detail": STOPPING}, reply.text
        return None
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
    proc, printed = start_program(children, program(stand_ins, client, serving), home, tmp_path / "models")
    port = int(wait_for_line(proc, printed, "port ").split()[1])
    path, noted = REQUESTS[backend]
    replies = []
    asking = threading.Thread(target=recognise, args=(port, path, replies), daemon=True)
    asking.start()
    transfer_began = {"cloud": lambda: cloud.received("POST", "/v1/mmc/anpr"),
                      "picture fetch": lambda: images.received("GET", "/plate.jpg"),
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
    body = program(stand_ins, CLIENTS["cloud"], SERVE_ON_MAIN_THREAD, accepted=10)
    proc, printed = start_program(children, body, home, tmp_path / "models")
    port = int(wait_for_line(proc, printed, "port ").split()[1])
    replies = []
    asking = [threading.Thread(target=recognise, args=(port, "/api/anpr/mmc/binary", replies), daemon=True)
              for _ in range(10)]
    for thread in asking:
        thread.start()
    # Every request accepted: one on each of the 4 workers, the 6 others queued.
    wait_for_line(proc, printed, "accepted")
    wait_for(lambda: len(cloud.received("POST", "/v1/mmc/anpr")) == 4 or proc.poll() is not None,
             "a transfer on each worker")
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(ENDS_WITHIN) == 0, printed()
    for thread in asking:
        thread.join(30)
    assert [reply for reply in replies if not isinstance(reply, httpx.Response)] == []
    assert len(replies) == 10
    # The 4 on the workers are cut, stored and told so; the 6 queued are told 503, unless a worker
    # freed by the cut took one first.
    outcomes = [told(reply) for reply in replies]
    assert sorted(outcome for outcome in outcomes if outcome) == sorted(stored_rows(home))
    assert len(stored_rows(home)) >= 4


# How an MCP client connects: with the initialize handshake, where each tool call's reply streams
# as server-sent events while the tool runs (what most clients speak today); or as the kit's client
# chooses by itself, a reply in one piece.
MCP_MODES = ["legacy", "auto"]


async def mcp_call(url, name, arguments, results, mode="auto"):
    """Appends the tool call's result to `results`; what fails once the server has gone (the
    session's end) is no concern of the call's."""
    import mcp
    with contextlib.suppress(Exception):
        async with mcp.Client(f"{url}/mcp", mode=mode) as client:
            await client.list_tools()  # the client checks results against the tools' schemas, asked once
            results.append(await client.call_tool(name, arguments))


@pytest.mark.parametrize("mode", MCP_MODES)
def test_sigterm_lets_an_mcp_tool_call_in_progress_answer(mode, children, home, tmp_path):
    """A tool call waits on its picture when the stop comes: it is answered within the grace, as a
    plain request is, and stored."""
    pytest.importorskip("mcp")
    with HttpDouble() as cloud, HttpDouble() as images:
        images.routes["/car.jpg"] = Reply(200, cli_demo.SAMPLE.read_bytes(), {"Content-Type": "image/jpeg"}, delay=2)
        body = program((cloud, images), "None", SERVE_ON_MAIN_THREAD)
        proc, printed = start_program(children, body, home, tmp_path / "models")
        url = f"http://127.0.0.1:{int(wait_for_line(proc, printed, 'port ').split()[1])}"
        results = []
        calling = threading.Thread(target=lambda: asyncio.run(
            mcp_call(url, "recognize_image_url", {"url": "http://images.test/car.jpg"}, results, mode)), daemon=True)
        calling.start()
        wait_for(lambda: images.received("GET", "/car.jpg") or proc.poll() is not None, "picture fetch")
        proc.send_signal(signal.SIGTERM)
        calling.join(60)
        assert proc.wait(30) == 0, printed()
    (result,) = results
    assert not result.is_error, result
    assert [p["plate_text"] for p in json.loads(result.content[0].text)["results"]] == ["AB123"]
    with contextlib.closing(sqlite3.connect(home / ".vantrel" / "server_history.db")) as db:
        assert db.execute("SELECT plates FROM detections").fetchall() == [('["AB123"]',)]


# One worker, each recognition slowed and its vehicle-attribute call answered after 2 s: far more
# recognitions are queued at the grace's end than the worker could run while the connections
# stay open.
QUEUE_DEPTH = 30


def post_each(port, path, count, replies):
    """`count` recognitions at once, each on a connection of its own."""
    asking = [threading.Thread(target=recognise, args=(port, path, replies), daemon=True) for _ in range(count)]
    for thread in asking:
        thread.start()
    return asking


def post_batch(port, path, count, replies):
    """One batch of `count` pictures."""
    def send():
        with httpx.Client(base_url=f"http://127.0.0.1:{port}", timeout=120) as http:
            files = [("images", (f"{i}.jpg", jpeg(), "image/jpeg")) for i in range(count)]
            try:
                replies.append(http.post(path, files=files))
            except httpx.HTTPError as e:
                replies.append(e)
    thread = threading.Thread(target=send, daemon=True)
    thread.start()
    return [thread]


def call_tools(port, path, count, replies):
    """`count` calls of the recognition tool at once, each in a session of its own; `path` is
    "mcp" and the client's mode."""
    import base64
    image = base64.b64encode(jpeg()).decode()
    mode = path.split()[1]

    async def all_calls():
        await asyncio.gather(*(mcp_call(f"http://127.0.0.1:{port}", "recognize_image",
                                        {"image_base64": image, "use_mmc": True}, replies, mode)
                               for _ in range(count)))
    thread = threading.Thread(target=lambda: asyncio.run(all_calls()), daemon=True)
    thread.start()
    return [thread]


def told_ids(path, replies, count):
    """The detection ids that the clients were told of; every recognition not told of was told
    that the server is stopping."""
    outcomes = []
    if path.startswith("mcp"):
        for result in replies:
            text = result.content[0].text
            outcomes.append(f"503: {STOPPING}" if result.is_error else json.loads(text)["detection_id"])
            assert not result.is_error or text == f"503: {STOPPING}", text
    elif path.endswith("/batch"):
        (reply,) = replies
        assert reply.status_code == 200, reply.text
        for item in reply.json()["results"]:
            outcomes.append(item["detection_id"] if item["success"] else item["error"])
            assert item["success"] or STOPPING in item["error"], item
    else:
        for reply in replies:
            assert isinstance(reply, httpx.Response), f"no reply: {reply!r}"
            outcomes.append(reply.json()["detection_id"] if reply.status_code == 200 else told(reply))
    assert len(outcomes) == count
    ids = [outcome for outcome in outcomes if isinstance(outcome, int)]
    # The queue was deeper than the grace could drain.
    assert len(ids) < count, outcomes
    return sorted(ids)


QUEUED_ROUTES = {
    "binary": ("/api/anpr/mmc/binary", post_each),
    "batch": ("/api/anpr/mmc/batch", post_batch),
    "MCP tool": ("mcp auto", call_tools),
    "MCP tool, handshake client": ("mcp legacy", call_tools),
}
QUEUED_CASES = [pytest.param(stop, route, id=f"{stop}-{route}")
                for stop, route in [("SIGTERM", "binary"), ("Ctrl-C", "binary"), ("end of the main script", "binary"),
                                    ("SIGTERM", "batch"), ("SIGTERM", "MCP tool"),
                                    ("SIGTERM", "MCP tool, handshake client")]]


@pytest.mark.parametrize(("stop", "route"), QUEUED_CASES)
def test_every_queued_recognition_is_answered_as_stored_or_refused(stop, route, children, home, tmp_path,
                                                                    stand_ins):
    """Each request that the stopping server accepted either ran and was answered with what it
    stored, or never ran, stored nothing and was answered 503; the stop stays bounded."""
    if route.startswith("MCP tool"):
        pytest.importorskip("mcp")
    cloud, images = stand_ins
    cloud.routes["/v1/mmc/anpr"] = Reply.json({"make": "Kia"})
    cloud.routes["/v1/mmc/anpr"].delay = 2
    serving, stop_it = STOPS[stop]
    # Work of the program's own, queued behind the recognitions, still runs; but at the main
    # script's end Python waits for it before the server stops, and so for all queued ahead of it.
    job = serving != SERVE_ON_DAEMON_THREAD
    body = program(stand_ins, CLIENTS["cloud"], serving, threads=1, accepted=QUEUE_DEPTH, slow=0.2, program_job=job)
    proc, printed = start_program(children, body, home, tmp_path / "models")
    port = int(wait_for_line(proc, printed, "port ").split()[1])
    path, send = QUEUED_ROUTES[route]
    replies = []
    asking = send(port, path, QUEUE_DEPTH, replies)
    wait_for_line(proc, printed, "accepted")
    stop_it(proc)
    try:
        status = proc.wait(ENDS_WITHIN)
    except subprocess.TimeoutExpired:
        pytest.fail(f"still running {ENDS_WITHIN} s after the stop: {printed()}")
    for thread in asking:
        thread.join(30)
    assert status == 0, printed()
    assert not job or "the program's job ran" in printed()[0]
    assert told_ids(path, replies, QUEUE_DEPTH) == stored_ids(home)


# A recognition begun before the grace's end (5 s) runs for more than a few seconds past it: the
# detector takes SLOWER seconds a picture.
SLOWER = 10
SLOW_CASES = [pytest.param(stop, route, id=f"{stop}-{route}")
              for stop, route in [("SIGTERM", "binary"), ("Ctrl-C", "binary"), ("end of the main script", "binary"),
                                  ("SIGTERM", "MCP tool, handshake client")]]


@pytest.mark.parametrize(("stop", "route"), SLOW_CASES)
def test_a_recognition_begun_is_answered_however_long_it_takes(stop, route, children, home, tmp_path, stand_ins):
    """One worker, three recognitions: the one begun when the grace ends is waited for and its client
    is told what it stored; the two still queued never run and are told so."""
    if route.startswith("MCP tool"):
        pytest.importorskip("mcp")
    serving, stop_it = STOPS[stop]
    body = program(stand_ins, "None", serving, threads=1, accepted=3, slow=SLOWER)
    proc, printed = start_program(children, body, home, tmp_path / "models")
    port = int(wait_for_line(proc, printed, "port ").split()[1])
    path, send = QUEUED_ROUTES[route]
    replies = []
    asking = send(port, path.replace("/mmc", ""), 3, replies)
    wait_for_line(proc, printed, "accepted")
    stop_it(proc)
    status = proc.wait(ENDS_WITHIN + SLOWER)
    for thread in asking:
        thread.join(30)
    assert status == 0, printed()
    assert told_ids(path.replace("/mmc", ""), replies, 3) == stored_ids(home) == [1]


# An endpoint of the program's own, as the README invites: it queues its work on `executor`, awaits
# it and answers what it gave (a recognition's stored id, or what a job that only sleeps returns).
MOUNTED = '''
import asyncio, json

def sleeping():
    time.sleep(2)
    return {{"detection_id": "slept"}}

async def mine(scope, receive, send):
    await receive()
    job = {job}
    result = await asyncio.wrap_future(job)
    body = json.dumps({{"detection_id": result["detection_id"]}}).encode()
    await send({{"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"application/json")]}})
    await send({{"type": "http.response.body", "body": body}})

app.mount("/mine", mine)
'''
MOUNTED_JOBS = {
    "recognition": 'server.executor.submit(server.process_image, jpeg(), "mine", None, True)',
    "sleep": "server.executor.submit(sleeping)",
}
ALL_STOPS = {**STOPS, "shutdown()": (SERVE_UNTIL_SHUTDOWN, ask_to_shut_down)}
MOUNTED_CASES = [pytest.param(stop, "recognition", id=f"{stop}-recognition")
                 for stop in ["SIGTERM", "Ctrl-C", "shutdown()", "end of the main script"]]
MOUNTED_CASES.append(pytest.param("SIGTERM", "sleep", id="SIGTERM-sleep"))


@pytest.mark.parametrize(("stop", "job"), MOUNTED_CASES)
def test_a_mounted_endpoint_awaiting_its_own_job_is_answered(stop, job, children, home, tmp_path, stand_ins):
    """One worker, each recognition waiting 3 s on its vehicle attributes: three recognitions over HTTP
    ahead of two calls to the program's endpoint. The requests are counted, not the jobs: the
    endpoints' jobs are the program's, run once the request recognitions are done or dropped, and
    each endpoint is answered with what its job gave, every stored row told to its client."""
    cloud, images = stand_ins
    cloud.routes["/v1/mmc/anpr"] = Reply.json({"make": "Kia"})
    cloud.routes["/v1/mmc/anpr"].delay = 3
    serving, stop_it = ALL_STOPS[stop]
    setup = MOUNTED.format(job=MOUNTED_JOBS[job])
    body = program(stand_ins, CLIENTS["cloud"], serving, threads=1, accepted=5, setup=setup)
    proc, printed = start_program(children, body, home, tmp_path / "models")
    port = int(wait_for_line(proc, printed, "port ").split()[1])
    replies, mine = [], []
    asking = post_each(port, "/api/anpr/mmc/binary", 3, replies)
    wait_for(lambda: cloud.received("POST", "/v1/mmc/anpr") or proc.poll() is not None,
             "the first recognition's service call")
    asking += post_each(port, "/mine", 2, mine)
    wait_for_line(proc, printed, "accepted")
    stop_it(proc)
    status = proc.wait(60)
    for thread in asking:
        thread.join(30)
    assert status == 0, printed()
    for reply in replies + mine:
        assert isinstance(reply, httpx.Response), f"no reply: {reply!r}"
    assert [reply.status_code for reply in mine] == [200, 200]
    answered = [reply.json()["detection_id"] for reply in mine]
    if job == "sleep":
        assert answered == ["slept", "slept"]
        answered = []
    refused = [reply.json() for reply in replies if reply.status_code != 200]
    assert refused == [{"detail": STOPPING}] * len(refused)
    recognised = [reply.json()["detection_id"] for reply in replies if reply.status_code == 200]
    assert sorted(recognised + answered) == stored_ids(home)


# The same two signals to a plain Python program that stops in order on the first.
PLAIN_STOPPED_TWICE = '''
import signal, time

def interrupted(*args):
    raise KeyboardInterrupt

signal.signal(signal.SIGTERM, interrupted)
print("accepted", flush=True)
try:
    time.sleep(120)
except KeyboardInterrupt:
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    print("stopping", flush=True)
    time.sleep(120)
'''

SIGNALS = {"Ctrl-C": lambda proc: os.killpg(proc.pid, signal.SIGINT),
           "SIGTERM": lambda proc: proc.send_signal(signal.SIGTERM)}


def stopped_twice(children, home, tmp_path, body, first, second, asking=None):
    """Runs `body`, sends the first signal once it has accepted its work and the second once it
    stops; gives (exit status, stdout, stderr). `asking(port)` sends the work of a server."""
    proc, printed = start_program(children, body, home, tmp_path / "models", prelude="" if asking is None else PRELUDE)
    if asking is not None:
        asking(int(wait_for_line(proc, printed, "port ").split()[1]))
    wait_for_line(proc, printed, "accepted")
    SIGNALS[first](proc)
    wait_for_line(proc, printed, "stopping")
    SIGNALS[second](proc)
    status = proc.wait(60)
    return (status, *printed())


# What the recognition running at the second signal waits on: its model (the detector takes 3 s a
# picture), or its vehicle-attribute service (which answers after 3 s).
WAITS = {"model": dict(slow=3), "service": dict(slow=0)}
SECOND_SIGNAL_CASES = [pytest.param(first, second, waits, id=f"{first}-{second}-{waits}")
                       for first, second, waits in [("Ctrl-C", "Ctrl-C", "model"), ("SIGTERM", "Ctrl-C", "model"),
                                                    ("Ctrl-C", "SIGTERM", "model"), ("Ctrl-C", "Ctrl-C", "service"),
                                                    ("SIGTERM", "Ctrl-C", "service")]]


@pytest.mark.parametrize(("first", "second", "waits"), SECOND_SIGNAL_CASES)
def test_a_second_signal_during_the_stop_ends_the_process_as_python_does(first, second, waits, children, home,
                                                                         tmp_path, stand_ins):
    """One worker and three recognitions, one running: the second signal ends the stop's waits at
    once. The process ends with plain Python's exit status and last words, nothing is printed as
    ignored, the recognitions still queued never run, and the one that was running stores nothing
    that its client was not told."""
    cloud, images = stand_ins
    cloud.routes["/v1/mmc/anpr"] = Reply.json({"make": "Kia"})
    cloud.routes["/v1/mmc/anpr"].delay = 3
    client, path = ("None", "/api/anpr/binary") if waits == "model" else (CLIENTS["cloud"], "/api/anpr/mmc/binary")
    body = program(stand_ins, client, SAYS_STOPPING + SERVE_ON_MAIN_THREAD, threads=1, accepted=3, **WAITS[waits])
    replies, asking = [], []
    status, out, err = stopped_twice(children, home, tmp_path, body, first, second,
                                     lambda port: asking.extend(post_each(port, path, 3, replies)))
    plain_status, _, plain_err = stopped_twice(children, home, tmp_path, PLAIN_STOPPED_TWICE, first, second)
    assert status == plain_status == (-signal.SIGINT if second == "Ctrl-C" else -signal.SIGTERM), (out, err)
    assert "Exception ignored" not in err and "Fatal Python error" not in err, err
    assert err.splitlines()[-1:] == plain_err.splitlines()[-1:], err
    for thread in asking:
        thread.join(30)
    told_of = [reply.json()["detection_id"] for reply in replies
               if isinstance(reply, httpx.Response) and reply.status_code == 200]
    assert stored_ids(home) == sorted(told_of)

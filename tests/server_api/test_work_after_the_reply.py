"""A request is done when its endpoint's call returns, not when its reply is written: what an
endpoint of the program's own does after its last body message (Starlette's BackgroundTasks, any
awaited step) runs at every kind of stop, as ASGI servers run it; so does what it does once a stop
has cut its event stream, within the time that requests in progress are given. The call of a cut
event stream that cannot end (a sync generator waiting on a queue, in a thread that nothing
cancels) is left once that time is over, and the console names it; so is that of a stream of any
media type whose client has left and that has sent nothing for that time, while a stream that still
sends to a client that only half-closed is waited for. Each program runs in a child interpreter, so
that its exit is seen."""

import http.client
import os
import signal

import pytest

from support.exit_programs import (SAYS_PORT, SERVE_ON_DAEMON_THREAD, SERVE_ON_MAIN_THREAD, SERVE_UNTIL_SHUTDOWN,
                                   ask_to_shut_down, printed_port, start_program, wait_for_line)
from support.raw_http import Connection
from vantrel_anpr import vantrel_anpr_server_daemon as daemon

# Each endpoint prints "handling" once its request has reached it (the event stream, once its first
# event is sent) and answers once the stop has begun, or streams events until the stop cuts them;
# then it goes on with work that awaits, and prints "ran <what>" at its end.
PROGRAM = '''
import asyncio, queue
import anyio
from starlette.applications import Starlette
from starlette.background import BackgroundTask
from starlette.responses import PlainTextResponse, StreamingResponse
from starlette.routing import Route

app = server.create_app(quiet_config())

async def once_the_stop_began():
    print("handling", flush=True)
    while app.serving:
        await asyncio.sleep(0.01)

async def work(what):
    await asyncio.sleep(1)
    print("ran", what, flush=True)

async def with_a_task(request):
    await once_the_stop_began()
    return PlainTextResponse("answered", background=BackgroundTask(work, "a BackgroundTasks task"))

async def step_after_the_body(scope, receive, send):
    await receive()
    await once_the_stop_began()
    await send({"type": "http.response.start", "status": 200, "headers": []})
    await send({"type": "http.response.body", "body": b"answered"})
    await work("a step after the last body message")

async def events_with_a_task(request):
    async def events():
        yield "data: first\\n\\n"
        print("handling", flush=True)
        while True:
            await asyncio.sleep(0.05)
            yield "data: more\\n\\n"
    return StreamingResponse(events(), media_type="text/event-stream",
                             background=BackgroundTask(work, "a task after a cut event stream"))

feed = queue.Queue()

def events_from_a_queue(request):
    def events():
        while True:
            print("waiting on the queue", flush=True)
            yield "data: %s\\n\\n" % feed.get()
    return StreamingResponse(events(), media_type="text/event-stream")

def lines_from_a_queue(request):
    """A feed of any media type (?type=...) whose sync generator waits on the queue."""
    def lines():
        while True:
            print("waiting on the queue", flush=True)
            yield "%s\\n" % feed.get()
    return StreamingResponse(lines(), media_type=request.query_params["type"])

async def still_sending(scope, receive, send):
    """A feed that sends a line every 0.2 s for 8 s, whatever its client does."""
    await receive()
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"application/x-ndjson")]})
    for i in range(40):
        print("waiting between lines", flush=True)
        await asyncio.sleep(0.2)
        await send({"type": "http.response.body", "body": b'{"line": %d}\\n' % i, "more_body": True})
    await send({"type": "http.response.body", "body": b""})

async def head_then_the_queue(scope, receive, send):
    """Answers, then waits on the queue in a worker thread, as a step of a sync generator does."""
    await receive()
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/event-stream")]})
    print("waiting on the queue", flush=True)
    await anyio.to_thread.run_sync(feed.get)

app.mount("/task", Starlette(routes=[Route("/notice", with_a_task), Route("/events", events_with_a_task),
                                     Route("/queue", events_from_a_queue), Route("/lines", lines_from_a_queue)]))
app.mount("/step", step_after_the_body)
app.mount("/head", head_then_the_queue)
app.mount("/sending", still_sending)
''' + SAYS_PORT



def answered(client):
    reply = client.reply()
    assert (reply.status, reply.body) == (200, b"answered")


def cut(client):
    with pytest.raises(http.client.IncompleteRead):
        client.reply()


# Where each endpoint is, and what its client reads once the stop has begun.
ENDPOINTS = {"a BackgroundTasks task": ("/task/notice", answered),
             "a step after the last body message": ("/step", answered),
             "a task after a cut event stream": ("/task/events", cut)}

# How the program serves for each stop, and how the stop reaches it.
STOPS = {
    "SIGTERM": (SERVE_ON_MAIN_THREAD, lambda proc: proc.send_signal(signal.SIGTERM)),
    "Ctrl-C": (SERVE_ON_MAIN_THREAD, lambda proc: os.killpg(proc.pid, signal.SIGINT)),
    "shutdown()": (SERVE_UNTIL_SHUTDOWN, ask_to_shut_down),
    "end of the main script": (SERVE_ON_DAEMON_THREAD, lambda proc: proc.stdin.close()),
    # `vt-anpr server stop`: SIGTERM, then waiting for the process to end.
    "daemon's stop": (SERVE_ON_MAIN_THREAD, lambda proc: daemon._kill_pid_with_signal(proc.pid)),
}


@pytest.mark.parametrize("stop", STOPS)
@pytest.mark.parametrize("work", ENDPOINTS)
def test_the_work_after_a_reply_runs_at_every_stop(work, stop, children, home, tmp_path):
    serving, stop_it = STOPS[stop]
    proc, printed = start_program(children, PROGRAM + serving, home, tmp_path / "models")
    port = printed_port(proc, printed)
    path, reads = ENDPOINTS[work]
    with Connection(f"http://127.0.0.1:{port}", timeout=60) as client:
        client.send(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path.encode())
        wait_for_line(proc, printed, "handling")
        stop_it(proc)
        reads(client)
    assert proc.wait(60) == 0, printed()
    assert f"ran {work}" in printed()[0].splitlines(), printed()


def subscribed(client, method):
    """A client that stays on its event stream, which the stop cuts."""
    yield
    cut(client)


def left_early(client, method):
    """A client that leaves its stream before the stop."""
    client.sock.close()
    yield


def head(client, method):
    """A client of HEAD, which reads the reply's head and stays."""
    assert client.reply(method).body == b""
    yield


def half_closed(client, method):
    """A client that ends its sending side before the stop and reads the whole feed."""
    client.end_sending()
    yield
    reply = client.reply()
    assert reply.status == 200 and reply.body == b"".join(b'{"line": %d}\n' % i for i in range(40))


# A request whose handler goes on waiting on a queue once its stream is cut or its client has left,
# what its client does, a stop, and whether the stop leaves the handler (naming it) or waits for it.
CUT_STREAMS = [(("GET /task/queue", subscribed), stop, "left") for stop in STOPS] + [
    (("GET /task/queue", left_early), "SIGTERM", "left"),
    (("HEAD /head", head), "SIGTERM", "left"),
    (("GET /task/lines?type=application/x-ndjson", left_early), "SIGTERM", "left"),
    (("GET /task/lines?type=application/x-ndjson", left_early), "Ctrl-C", "left"),
    (("GET /task/lines?type=text/plain", left_early), "SIGTERM", "left"),
    (("GET /sending", half_closed), "SIGTERM", "waited for"),
]


@pytest.mark.parametrize(("request_", "stop", "outcome"), CUT_STREAMS,
                         ids=[f"{request} {client.__name__}, {stop}" for (request, client), stop, _ in CUT_STREAMS])
def test_a_stop_leaves_a_cut_stream_that_cannot_end_and_names_it(request_, stop, outcome, children, home, tmp_path):
    (request, client_does), (serving, stop_it) = request_, STOPS[stop]
    proc, printed = start_program(children, PROGRAM + serving, home, tmp_path / "models")
    port = printed_port(proc, printed)
    with Connection(f"http://127.0.0.1:{port}", timeout=60) as blocked, \
            Connection(f"http://127.0.0.1:{port}", timeout=60) as with_a_task:
        blocked.send(f"{request} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        wait_for_line(proc, printed, "waiting")
        client = client_does(blocked, request.split()[0])
        next(client)
        with_a_task.send(b"GET /task/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        wait_for_line(proc, printed, "handling")
        stop_it(proc)
        next(client, None)
        cut(with_a_task)
    assert proc.wait(60) == 0, printed()
    lines = printed()[0].splitlines()
    assert "ran a task after a cut event stream" in lines, printed()
    path = request.split()[1].split("?")[0]
    left = [line for line in lines if f"Stopped waiting for {request.split()[0]} {path}: its stream was cut" in line]
    assert len(left) == (outcome == "left") and lines[-1].endswith("Server shutting down"), printed()

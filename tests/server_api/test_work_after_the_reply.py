"""A request is done when its endpoint's call returns, not when its reply is written: what an
endpoint of the program's own does after its last body message (Starlette's BackgroundTasks, any
awaited step) runs at every kind of stop, as ASGI servers run it; so does what it does once a stop
has cut its event stream. Each program runs in a child interpreter, so that its exit is seen."""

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
import asyncio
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
    await asyncio.sleep(0.5)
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

app.mount("/task", Starlette(routes=[Route("/notice", with_a_task), Route("/events", events_with_a_task)]))
app.mount("/step", step_after_the_body)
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

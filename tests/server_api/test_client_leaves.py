"""An endpoint of the program's own, mounted on the application, waits for its client to leave (a
long poll): when the client closes its connection, the endpoint's receive() gives http.disconnect,
before its reply began or after, whether it awaits receive(), polls it with a time-out or asks
Starlette's Request.is_disconnected(). That holds while the server serves and at each kind of
stop: a stop waits for the request as long as its client stays, and ends once the endpoint has
returned. Each program runs in a child interpreter, so that a stop that never ends fails the test."""

import os
import signal
import socket

import pytest

from support.exit_programs import (SAYS_PORT, SAYS_STOPPING, SERVE_ON_DAEMON_THREAD, SERVE_ON_MAIN_THREAD,
                                   SERVE_UNTIL_SHUTDOWN, ask_to_shut_down, start_program, wait_for_line)

# The endpoints: each prints "polling" once it waits for its client to leave, and "client left"
# once it has learnt that it did.
ENDPOINTS = {
    "awaiting receive()": '''
async def poll(scope, receive, send):
    await receive()
    print("polling", flush=True)
    while (await receive())["type"] != "http.disconnect":
        pass
    print("client left", flush=True)
''',
    "receive() with a time-out": '''
async def poll(scope, receive, send):
    await receive()
    print("polling", flush=True)
    while True:
        try:
            message = await asyncio.wait_for(receive(), 0.2)
        except asyncio.TimeoutError:
            continue
        if message["type"] == "http.disconnect":
            break
    print("client left", flush=True)
''',
    "Starlette's is_disconnected()": '''
from starlette.requests import Request

async def poll(scope, receive, send):
    request = Request(scope, receive)
    await request.body()
    print("polling", flush=True)
    while not await request.is_disconnected():
        await asyncio.sleep(0.1)
    print("client left", flush=True)
''',
    "its reply begun": '''
async def poll(scope, receive, send):
    await receive()
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
    await send({"type": "http.response.body", "body": b"waiting", "more_body": True})
    print("polling", flush=True)
    while (await receive())["type"] != "http.disconnect":
        pass
    print("client left", flush=True)
''',
}

# The program around the endpoint: "port N" once it serves; "stopping" once a stop has begun.
PROGRAM = '''
import asyncio
with_generated_models()
app = server.create_app(quiet_config())
{endpoint}
app.mount("/poll", poll)
''' + SAYS_PORT + SAYS_STOPPING

# How the program serves, and how a stop reaches it.
STOPS = {
    "SIGTERM": (SERVE_ON_MAIN_THREAD, lambda proc: proc.send_signal(signal.SIGTERM)),
    "Ctrl-C": (SERVE_ON_MAIN_THREAD, lambda proc: os.killpg(proc.pid, signal.SIGINT)),
    "shutdown()": (SERVE_UNTIL_SHUTDOWN, ask_to_shut_down),
    "end of the main script": (SERVE_ON_DAEMON_THREAD, lambda proc: proc.stdin.close()),
}

# When the client leaves: while the server serves (which goes on serving, and is then stopped with
# SIGTERM), or once a stop has begun, which waits for it.
CASES = [pytest.param(endpoint, when, id=f"{endpoint}-{when}")
         for endpoint in ENDPOINTS for when in ["while serving", *STOPS]]


def asks_for_health(port):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as client:
        client.sendall(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        return client.recv(100).startswith(b"HTTP/1.1 200 ")


@pytest.mark.parametrize(("endpoint", "when"), CASES)
def test_a_mounted_endpoint_learns_that_its_client_left(endpoint, when, children, home, tmp_path):
    serving, stop = STOPS["SIGTERM" if when == "while serving" else when]
    body = PROGRAM.format(endpoint=ENDPOINTS[endpoint]) + serving
    proc, printed = start_program(children, body, home, tmp_path / "models")
    port = int(wait_for_line(proc, printed, "port ").split()[1])
    client = socket.create_connection(("127.0.0.1", port), timeout=30)
    client.sendall(b"GET /poll/updates HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    wait_for_line(proc, printed, "polling")
    if when != "while serving":
        stop(proc)
        wait_for_line(proc, printed, "stopping")
    # The request is still in progress while its client stays.
    assert "client left" not in printed()[0] and proc.poll() is None, printed()
    client.close()
    wait_for_line(proc, printed, "client left")
    if when == "while serving":
        assert asks_for_health(port)
        stop(proc)
    assert proc.wait(60) == 0, printed()
    assert "Traceback" not in printed()[1], printed()

"""The reply of an endpoint mounted with `app.mount` goes at its client's pace: the endpoint's
send() waits while much of what it sent is still to be written, so that a client that reads
nothing holds little of the reply in the server and the application's other routes go on
answering, even beside an endpoint that awaits nothing but send(). A client that reads on then
gets every byte, and the endpoint of a client that leaves ends."""

import asyncio
import collections
import concurrent.futures
import gc
import hashlib
import itertools
import os
import threading
import time

import anyio
import httpx
import pytest
from starlette.applications import Starlette
from starlette.background import BackgroundTask
from starlette.responses import FileResponse, PlainTextResponse, StreamingResponse
from starlette.routing import Mount, Route

import vantrel_anpr.vantrel_anpr_server_app as server
from support.exit_programs import wait_for
from support.raw_http import Connection
from support.server_app import serving

BLOCK = os.urandom(1 << 20)
PIECE = 64 * 1024
BLOCKS = 32
SIZE = BLOCKS * len(BLOCK)
DIGEST = hashlib.sha256(BLOCK * BLOCKS).hexdigest()
# What the server's bound and the system's socket buffers of one connection may hold, with room:
# a small part of the reply.
HELD_AT_MOST = 16 << 20
# A piece larger than that: a send() of it waits until its client reads it or leaves.
OVERFLOWING = BLOCK * 24


def pieces(blocks=BLOCKS):
    for _ in range(blocks):
        for start in range(0, len(BLOCK), PIECE):
            yield BLOCK[start:start + PIECE]


def endless():
    while True:
        yield from pieces(1)


async def awaiting_nothing(source):
    for piece in source:
        yield piece


async def unheeding(scope, receive, send):
    """Sends the pieces, framed by their length, and never listens for its client's leaving."""
    await receive()
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-length", str(SIZE).encode())]})
    for piece in pieces():
        await send({"type": "http.response.body", "body": piece, "more_body": True})
    await send({"type": "http.response.body", "body": b""})


async def two_tasks(scope, receive, send):
    """Sends its body from two tasks at once, one piece of its own letter at a time."""
    await receive()
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})

    async def sender(letter):
        for _ in range(BLOCKS * 8):
            await send({"type": "http.response.body", "body": letter * PIECE, "more_body": True})

    await asyncio.gather(sender(b"a"), sender(b"b"))
    await send({"type": "http.response.body", "body": b""})


class Closing:
    """Generators that note when they are closed: an endless one that awaits between its pieces, one
    that sends four pieces after each await, one fed by a queue that is always full (it suspends only
    once a producer falls behind), downloads that hold one of four slots (asyncio.Semaphore(4))
    while they run, one that holds a slot and yields 100,000 pieces between its awaits, one that
    works 0.1 s of CPU time for each of four pieces between its awaits, one that never awaits, and
    one whose cleanup awaits (it notes its end only if that await is not cut short) and whose pieces
    keep its send() waiting until its client has gone."""

    def __init__(self):
        self.closed = self.backgrounds = self.upstreams_closing = 0
        self.slots = asyncio.Semaphore(4)

    def background(self):
        """The BackgroundTask of every stream, which runs once it has ended."""
        self.backgrounds += 1

    async def endless(self):
        try:
            while True:
                await asyncio.sleep(0)
                yield BLOCK[:PIECE]
        finally:
            self.closed += 1

    async def bursts(self):
        try:
            while True:
                await asyncio.sleep(0)
                for _ in range(4):
                    yield BLOCK[:PIECE]
        finally:
            self.closed += 1

    async def queued(self):
        queue = asyncio.Queue(8)

        async def produce():
            while True:
                await queue.put(BLOCK[:PIECE])

        producer = asyncio.create_task(produce())
        try:
            while True:
                yield await queue.get()
        finally:
            producer.cancel()
            self.closed += 1

    async def every(self, n):
        try:
            while True:
                await asyncio.sleep(0)
                for _ in range(n):
                    yield BLOCK[:PIECE]
        finally:
            self.closed += 1

    def tens(self):
        return self.every(10)

    def thousands(self):
        return self.every(1000)

    async def long_bursts(self):
        try:
            async with self.slots:
                while True:
                    await asyncio.sleep(0)
                    for _ in range(100_000):
                        yield BLOCK[:PIECE]
        finally:
            self.closed += 1

    async def working(self):
        try:
            while True:
                await asyncio.sleep(0)
                for _ in range(4):
                    started = time.thread_time()
                    while time.thread_time() - started < 0.1:
                        pass
                    yield BLOCK
        finally:
            self.closed += 1

    async def unawaiting(self):
        try:
            while True:
                yield BLOCK[:PIECE]
        finally:
            self.closed += 1

    async def awaiting_cleanup(self):
        try:
            while True:
                await asyncio.sleep(0)
                yield OVERFLOWING
        finally:
            await asyncio.sleep(0.01)  # as closing a connection does
            self.closed += 1

    async def download(self):
        try:
            async with self.slots:
                for piece in pieces():
                    await asyncio.sleep(0)
                    yield piece
        finally:
            self.closed += 1


class Relay(StreamingResponse):
    """A stream relayed from an upstream that it closes once it ends, shielded from cancellation, as
    a proxy does: its sending task goes on for a while after a cancellation."""

    def __init__(self, closing, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.closing = closing

    async def stream_response(self, send):
        try:
            await super().stream_response(send)
        finally:
            self.closing.upstreams_closing += 1
            with anyio.CancelScope(shield=True):
                await anyio.sleep(0.3)


class Call:
    def __init__(self):
        self.sent = 0
        self.sent_when_made_to_wait = None
        self.made_to_wait = threading.Event()
        self.returned = threading.Event()


class Observed:
    """The application, with each call's body bytes sent counted, the first send() that was made to
    wait (it gave a future that was not done yet) noted, and its return."""

    def __init__(self, app):
        self.app, self.calls = app, {}
        self.loop = None

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            return await self.app(scope, receive, send)
        self.loop = asyncio.get_running_loop()
        call = self.calls[scope["path"]] = Call()

        async def observed(message):
            call.sent += len(message.get("body", b""))
            pending = send(message)
            if asyncio.isfuture(pending) and not pending.done() and not call.made_to_wait.is_set():
                call.sent_when_made_to_wait = call.sent
                call.made_to_wait.set()
            await pending

        try:
            await self.app(scope, receive, observed)
        finally:
            call.returned.set()


# (generator, clients at once, rounds): every client stalls, then leaves.
LEAVING = [("endless", 40, 1), ("bursts", 20, 1), ("queued", 20, 2), ("download", 4, 10), ("long_bursts", 4, 5),
           ("working", 5, 1), ("unawaiting", 20, 1), ("awaiting_cleanup", 4, 3)]
# Streams that yield 10 and 1,000 pieces between their awaits, as a stream of rows or bytes from
# memory does.
BURSTING = ["tens", "thousands"]


@pytest.fixture(scope="module")
def large_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("files") / "large.bin"
    with path.open("wb") as out:
        for _ in range(BLOCKS):
            out.write(BLOCK)
    return path


@pytest.fixture
def paced(config, large_file):
    """The served application's base URL and the observed endpoints, mounted at /x."""
    def stream(source, background=None):
        return lambda request: StreamingResponse(source(), media_type="application/octet-stream",
                                                 background=background)

    closing = Closing()
    app = Observed(Starlette(routes=[
        Route("/ping", lambda request: PlainTextResponse("pong")),
        *[Route(f"/closing/{kind}/{{n}}", stream(getattr(closing, kind), BackgroundTask(closing.background)))
          for kind in [kind for kind, _, _ in LEAVING] + BURSTING],
        Route("/relay/{n}", lambda request: Relay(closing, closing.thousands(), media_type="application/octet-stream",
                                                  background=BackgroundTask(closing.background))),
        Route("/file", lambda request: FileResponse(large_file)),
        Route("/async", stream(lambda: awaiting_nothing(pieces()))),
        Route("/sync", stream(pieces)),
        Route("/async/endless", stream(lambda: awaiting_nothing(endless()))),
        Route("/sync/endless", stream(endless)),
        Mount("/unheeding", unheeding),
        Mount("/two-tasks", two_tasks),
    ]))
    served_app = server.create_app(config)
    served_app.mount("/x", app)
    app.closing = closing
    with serving(served_app) as url:
        yield url, app


def reads_the_rest(client, call):
    reply = client.reply()
    assert (reply.status, len(reply.body)) == (200, SIZE)
    assert hashlib.sha256(reply.body).hexdigest() == DIGEST
    client.send(b"GET /x/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    assert client.reply().body == b"pong"
    assert call.returned.wait(60)


def half_closes_and_reads_the_rest(client, call):
    client.end_sending()
    reply = client.reply()
    assert (reply.status, len(reply.body)) == (200, SIZE)
    assert hashlib.sha256(reply.body).hexdigest() == DIGEST


def leaves(client, call):
    client.sock.close()
    assert call.returned.wait(60), "the endpoint did not end once its client had left"


# What the client asks for and what it does once the endpoint has been made to wait.
CASES = [
    ("/x/file", reads_the_rest),
    ("/x/async", reads_the_rest),
    ("/x/sync", reads_the_rest),
    ("/x/unheeding/", half_closes_and_reads_the_rest),
    ("/x/file", leaves),
    ("/x/async/endless", leaves),
    ("/x/sync/endless", leaves),
]


@pytest.mark.parametrize(("path", "then"), CASES, ids=[f"{path} {then.__name__}" for path, then in CASES])
def test_a_client_that_reads_nothing_holds_little_of_the_reply(paced, path, then):
    url, app = paced
    with Connection(url, timeout=60, receive_buffer=64 * 1024) as client:
        client.send(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        wait_for(lambda: path in app.calls, "call of the endpoint", timeout=60)
        call = app.calls[path]
        assert call.made_to_wait.wait(60), "send() never waited for the client"
        assert call.sent_when_made_to_wait <= HELD_AT_MOST
        # The application's other routes answer meanwhile, and the reply is still held back.
        assert httpx.get(f"{url}/x/ping", timeout=30).text == "pong"
        assert call.sent <= HELD_AT_MOST
        then(client, call)


def test_an_endpoint_that_sends_from_two_tasks_waits_in_both_and_sends_every_piece(paced):
    url, app = paced
    with Connection(url, timeout=60, receive_buffer=64 * 1024) as client:
        client.send(b"GET /x/two-tasks/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        wait_for(lambda: "/x/two-tasks/" in app.calls, "call of the endpoint", timeout=60)
        call = app.calls["/x/two-tasks/"]
        assert call.made_to_wait.wait(60), "send() never waited for the client"
        body = client.reply().body
    assert (len(body), body.count(b"a" * PIECE), body.count(b"b" * PIECE)) == (SIZE, BLOCKS * 8, BLOCKS * 8)
    assert call.returned.wait(60)


@pytest.fixture
def no_collection():
    """Python's cycle collector off: a generator left suspended in a reference cycle stays so."""
    gc.disable()
    try:
        yield
    finally:
        gc.enable()


@pytest.fixture(params=["collector on", "collector off", "collector frozen"])
def full_collections(request):
    """Python's cycle collector on, as a program runs it but with no full collection of its own; off;
    or on with all that was made before frozen (gc.freeze()), as a program with a large cache does;
    yields the full collections run meanwhile, as they start."""
    thresholds = gc.get_threshold()
    started = []

    def note(phase, info):
        if phase == "start" and info["generation"] == 2:
            started.append(info)

    if request.param == "collector off":
        gc.disable()
    else:
        gc.set_threshold(thresholds[0], thresholds[1], 1 << 30)
    if request.param == "collector frozen":
        gc.freeze()
    gc.callbacks.append(note)
    try:
        yield started
    finally:
        gc.callbacks.remove(note)
        gc.unfreeze()
        gc.set_threshold(*thresholds)
        gc.enable()


def stall_and_leave(url, app, paths):
    """A client of each path that reads nothing until its endpoint's send() waits, then leaves."""
    clients = [Connection(url, timeout=60, receive_buffer=64 * 1024) for _ in paths]
    try:
        for client, path in zip(clients, paths):
            client.send(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        for path in paths:
            wait_for(lambda: path in app.calls, "call of the endpoint", timeout=60)
            assert app.calls[path].made_to_wait.wait(60), "send() never waited for the client"
    finally:
        for client in clients:
            client.sock.close()




@pytest.mark.parametrize(("kind", "clients", "rounds"), LEAVING, ids=[kind for kind, _, _ in LEAVING])
def test_the_generator_of_a_client_that_stalled_and_left_is_closed_at_once(paced, no_collection, kind, clients,
                                                                           rounds):
    url, app = paced
    for round_ in range(rounds):
        paths = [f"/x/closing/{kind}/{round_}-{n}" for n in range(clients)]
        stall_and_leave(url, app, paths)
        for path in paths:
            assert app.calls[path].returned.wait(60)
        wait_for(lambda: app.closing.closed == (round_ + 1) * clients, "cleanup of every generator", timeout=60)
        assert app.closing.backgrounds == (round_ + 1) * clients
    # Every slot is free again: four more downloads run at once, each whole.
    if kind in ("download", "long_bursts"):
        with httpx.Client(base_url=url, timeout=60) as http:
            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                bodies = list(pool.map(lambda n: http.get(f"/x/closing/download/last-{n}").content, range(4)))
        assert [hashlib.sha256(body).hexdigest() for body in bodies] == [DIGEST] * 4


def leave_in_rounds(url, app, kind, singles, fours, timeout):
    """Clients of the stream `kind` leave, `singles` one at a time, then `fours` times four at once:
    after each round every stream left is closed within `timeout` seconds, its BackgroundTask run."""
    rounds = ([[f"/x/closing/{kind}/{n}"] for n in range(singles)]
              + [[f"/x/closing/{kind}/{n}-{m}" for m in range(4)] for n in range(fours)])
    left = 0
    for paths in rounds:
        stall_and_leave(url, app, paths)
        left += len(paths)
        for path in paths:
            assert app.calls[path].returned.wait(60)
        wait_for(lambda: app.closing.closed == left, f"cleanup of the stream {left}", timeout=timeout)
        assert app.closing.backgrounds == left


@pytest.mark.parametrize("kind", BURSTING)
def test_a_left_stream_is_closed_without_a_full_collection(paced, full_collections, kind):
    """Clients leave, one at a time and four at once: each stream is closed, its BackgroundTask runs,
    and the server has not stopped the process for a collection of all it holds."""
    url, app = paced
    leave_in_rounds(url, app, kind, singles=4, fours=4, timeout=60)
    assert full_collections == []


def make_cycles():
    """Lists that hold themselves, 2,000 of them: the short-lived cycles that a busy program makes
    all the time, so that its collector runs in every turn of the loop."""
    for _ in range(2000):
        cycle = []
        cycle.append(cycle)


def cycles(stop):
    while not stop.is_set():
        make_cycles()
        time.sleep(0.0005)


async def cycles_on_the_loop(stop):
    while not stop.is_set():
        make_cycles()
        await asyncio.sleep(0.0005)


@pytest.fixture
def making_cycles(paced):
    """The program makes cycles on a thread of its own and in a task on the loop that serves it."""
    url, app = paced
    assert httpx.get(f"{url}/x/ping", timeout=30).text == "pong"
    stop = threading.Event()
    thread = threading.Thread(target=cycles, args=(stop,))
    thread.start()
    task = asyncio.run_coroutine_threadsafe(cycles_on_the_loop(stop), app.loop)
    try:
        yield
    finally:
        stop.set()
        thread.join()
        task.result(60)


# With the collector off, the program's cycles would pile up: it runs on, frozen or not.
@pytest.mark.parametrize("full_collections", ["collector on", "collector frozen"], indirect=True)
@pytest.mark.parametrize("kind", BURSTING)
def test_a_left_stream_is_closed_at_once_while_the_program_makes_cycles(paced, full_collections, making_cycles,
                                                                         kind):
    """The program's own collections, which run all the time, leave no left stream to a full
    collection: each is closed within seconds, with clients leaving one at a time and four at once,
    and the program's thresholds are its own again."""
    url, app = paced
    leave_in_rounds(url, app, kind, singles=40, fours=10, timeout=10)
    assert full_collections == []
    assert gc.get_threshold()[0] > 0, "the program's automatic collections are still held off"


# What a program does with its collector while its clients leave.
COLLECTOR_USES = ["collects on its own", "saves, sets and restores", "turns automatic collection off"]


async def program(use, turn_off, stop, read):
    """Keeps the cycles it makes for a while, so that its own full collections come, and reads its
    thresholds all along; saves, sets and restores them around an await, or turns its automatic
    collection off with gc.set_threshold(0, ...) once `turn_off` is set."""
    kept = collections.deque(maxlen=50_000)
    while not stop.is_set():
        for _ in range(2000):
            cycle = []
            cycle.append(cycle)
            kept.append(cycle)
        read.add(gc.get_threshold())
        if use == "saves, sets and restores":
            saved = gc.get_threshold()
            gc.set_threshold(500, 10, 10)
            await asyncio.sleep(0.005)
            gc.set_threshold(*saved)
        elif use == "turns automatic collection off" and turn_off.is_set():
            turn_off.clear()
            gc.set_threshold(0, 10, 10)
        await asyncio.sleep(0.005)


@pytest.mark.parametrize("use", COLLECTOR_USES)
def test_clients_leaving_leave_the_programs_collector_as_it_set_it(paced, use):
    """Clients leave, a few at a time, streams whose sending tasks go on after the cancellation: the
    program's full collections go on meanwhile, every threshold it reads is one it set, and it ends
    with the thresholds it set, including one it set while such a task went on; every stream is
    closed."""
    url, app = paced
    assert httpx.get(f"{url}/x/ping", timeout=30).text == "pong"  # the app has met its loop
    own = gc.get_threshold()
    full = []

    def note(phase, info):
        if phase == "start" and info["generation"] == 2:
            full.append(info)

    stop, turn_off, read = threading.Event(), threading.Event(), set()
    gc.callbacks.append(note)
    running = asyncio.run_coroutine_threadsafe(program(use, turn_off, stop, read), app.loop)
    try:
        for round_ in itertools.count():
            paths = [f"/x/relay/{round_}-{n}" for n in range(3)]
            stall_and_leave(url, app, paths)
            if round_ == 2:
                wait_for(lambda: app.closing.upstreams_closing == 9, "the upstreams' closing", timeout=60)
                turn_off.set()
            for path in paths:
                assert app.calls[path].returned.wait(60)
            if round_ >= 14 and (use != "collects on its own" or full):
                break
            assert round_ < 300, "the program's full collections did not run while its clients left"
        wait_for(lambda: app.closing.closed == app.closing.backgrounds == 3 * (round_ + 1), "cleanup of every stream",
                 timeout=60)
    finally:
        stop.set()
        running.result(60)
        gc.callbacks.remove(note)
        ended_with = gc.get_threshold()
        gc.set_threshold(*own)
    expected = own if use != "turns automatic collection off" else (0, 10, 10)
    assert (read - {own, expected}, ended_with) == (set(), expected)

"""What a client reads from endpoints of the program's own, mounted on the application.

A reply without a body (a 204, a 304, any reply to HEAD) is status and headers only, whenever its
endpoint sends its last body message, so that a kept-alive connection carries the next request.

A client that ends its sending side once its request is sent (a half-close, as `nc -N`, some proxies
and scripted clients do) may still read: its endpoint is told that the client's side ended, as ASGI
servers tell it. A reply framed by its own length then reaches the client whole. A body that its
endpoint ends once told, with no length of its own, may have been cut short for the client's
leaving: it reaches the client visibly cut (no last chunk), never framed as complete, as does a
reply that its endpoint ends before its body is whole. A client that stays reads every byte."""

import asyncio
import http.client
import json
import os
import threading

import httpx
import pytest
from starlette.applications import Starlette
from starlette.middleware import Middleware
from starlette.middleware.base import BaseHTTPMiddleware
from starlette.responses import JSONResponse, PlainTextResponse, Response, StreamingResponse
from starlette.routing import Route

import vantrel_anpr.vantrel_anpr_server_app as server
from support.raw_http import Connection
from support.server_app import serving

PLATES = {"plates": [{"text": "AB123CD", "confidence": 97}]}
UPLOAD = os.urandom(2 * 1024 * 1024)
TOKENS = "".join(f"token{i} " for i in range(50)).encode()
PIECE = b"x" * 65536
LARGE = PIECE * 80  # 5 MB


async def sending_side_ended(receive):
    """The request's body, once the endpoint has been told that its client's side ended."""
    body = b""
    while (message := await receive())["type"] != "http.disconnect":
        body += message.get("body", b"")
    return body


async def until_told(request):
    """Returns once the request's client is gone; a step of the loop at a time, so that what the
    endpoint does next comes before the rest of the application hears of it."""
    while not await request.is_disconnected():
        await asyncio.sleep(0)


def start(status=200, *headers):
    return {"type": "http.response.start", "status": status,
            "headers": [(b"content-type", b"text/plain"), *headers]}


def body(data, more=False):
    return {"type": "http.response.body", "body": data, "more_body": more}


def length(data):
    return (b"content-length", str(len(data)).encode())


async def plates_json(scope, receive, send):
    await sending_side_ended(receive)
    await JSONResponse(PLATES)(scope, receive, send)


async def own_length(scope, receive, send):
    await sending_side_ended(receive)
    await send(start(200, (b"content-length", b"100")))
    await send(body(b"x" * 60, more=True))
    await send(body(b"y" * 40))


async def echo(scope, receive, send):
    await send(start())
    await send(body(await sending_side_ended(receive)))


async def echo_with_length(scope, receive, send):
    data = await sending_side_ended(receive)
    await send(start(200, length(data)))
    await send(body(data))


async def two_pieces(scope, receive, send):
    await sending_side_ended(receive)
    await send(start())
    await send(body(b"first,", more=True))
    await send(body(b"second"))


async def json_pieces(scope, receive, send):
    """Passes through the layer that indents JSON replies."""
    await sending_side_ended(receive)
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"application/json")]})
    await send(body(b'{"plates": ', more=True))
    await send(body(b"[]}"))


async def two_pieces_unheard(scope, receive, send):
    """Never listens after its request: it is not told that its client's side ended."""
    await receive()
    await send(start())
    await send(body(b"first,", more=True))
    await send(body(b"second"))


async def chunked_cut(scope, receive, send):
    await sending_side_ended(receive)
    await send(start())
    await send(body(b"first,", more=True))


async def length_cut(scope, receive, send):
    await sending_side_ended(receive)
    await send(start(200, (b"content-length", b"100")))
    await send(body(b"x" * 40, more=True))


async def length_short(scope, receive, send):
    await sending_side_ended(receive)
    await send(start(200, (b"content-length", b"100")))
    await send(body(b"x" * 40))


async def length_over(scope, receive, send):
    await sending_side_ended(receive)
    await send(start(200, (b"content-length", b"100")))
    await send(body(b"x" * 150))


async def tokens(request):
    """Streams 50 tokens and stops once its client is gone; with `hold`, it waits after the first
    token until it is told that its client's side ended."""
    async def generate():
        for i in range(50):
            if await request.is_disconnected():
                break
            yield f"token{i} "
            if "hold" in request.query_params:
                await until_told(request)
    return StreamingResponse(generate(), media_type="text/plain")


async def large(request):
    """Streams 5 MB; with `hold`, waits after the first piece until told that its client's side
    ended."""
    async def generate():
        for _ in range(80):
            yield PIECE
            if "hold" in request.query_params:
                await until_told(request)
    return StreamingResponse(generate(), media_type="application/octet-stream")


async def passing_on(request, call_next):
    return await call_next(request)


STREAMING = Starlette(routes=[Route("/tokens", tokens)])
# FastAPI's @app.middleware("http") is this middleware.
WITH_MIDDLEWARE = Starlette(routes=[Route("/large", large)],
                            middleware=[Middleware(BaseHTTPMiddleware, dispatch=passing_on)])

ENDPOINTS = {"/plates": plates_json, "/own-length": own_length, "/echo": echo, "/echo-with-length": echo_with_length,
             "/two-pieces": two_pieces, "/json-pieces": json_pieces, "/two-pieces-unheard": two_pieces_unheard,
             "/chunked-cut": chunked_cut, "/length-cut": length_cut, "/length-short": length_short,
             "/length-over": length_over, "/streaming": STREAMING, "/middleware": WITH_MIDDLEWARE}


def get(path):
    return b"GET " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def post(path, data):
    return b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n%s" % (path.encode(), len(data), data)


def plates(reply):
    return json.loads(reply.body) == PLATES


def with_length(reply):
    return reply.headers["content-length"] == str(len(reply.body))


# What the client sends before it ends its sending side, and what it must read: each reply whole
# (a check of its body), or None for a reply that must reach it visibly cut.
CASES = {
    "a JSON reply": (get("/plates"), [plates]),
    "its own Content-Length": (get("/own-length"), [lambda r: r.body == b"x" * 60 + b"y" * 40
                                                    and r.headers["content-length"] == "100"]),
    "a 2 MB upload echoed with its length": (post("/echo-with-length", UPLOAD),
                                             [lambda r: r.body == UPLOAD and with_length(r)]),
    "two body messages, never told": (get("/two-pieces-unheard"), [lambda r: r.body == b"first,second"]),
    "two pipelined requests": (get("/plates") + get("/echo-with-length"), [plates, lambda r: r.body == b""]),
    "a 2 MB upload echoed without a length, ended once told": (post("/echo", UPLOAD), [None]),
    "two body messages without a length, ended once told": (get("/two-pieces"), [None]),
    "a JSON body without a length, ended once told": (get("/json-pieces"), [None]),
    "a stream that stops once its client is gone": (get("/streaming/tokens?hold"), [None]),
    "an app with an HTTP middleware, streaming 5 MB": (get("/middleware/large?hold"), [None]),
    "a pipelined request after a cut": (get("/plates") + get("/two-pieces") + get("/plates"), [plates, None]),
    "ends before its last chunk": (get("/chunked-cut"), [None]),
    "ends short of its length": (get("/length-cut"), [None]),
    "ends its body short of its length": (get("/length-short"), [None]),
    "sends past its length": (get("/length-over"), [None]),
}


def served_with(config, endpoints):
    app = server.create_app(config)
    for path, endpoint in endpoints.items():
        app.mount(path, endpoint)
    return serving(app)


@pytest.fixture
def url(config, models):
    with served_with(config, ENDPOINTS) as base_url:
        yield base_url


@pytest.mark.parametrize(("request_bytes", "replies"), CASES.values(), ids=CASES.keys())
def test_a_half_closing_client_reads_each_reply_whole_or_visibly_cut(url, request_bytes, replies):
    with Connection(url, timeout=30) as connection:
        connection.send(request_bytes)
        connection.end_sending()
        for whole in replies:
            if whole is None:
                with pytest.raises(http.client.IncompleteRead):
                    connection.reply()
                continue
            reply = connection.reply()
            assert reply.status == 200 and whole(reply), reply
        assert connection.rest() == b""


@pytest.mark.parametrize(("path", "content"), [
    ("/streaming/tokens", TOKENS),
    ("/middleware/large", LARGE),
    ("/two-pieces-unheard", b"first,second"),
])
def test_a_client_that_stays_reads_every_byte(url, path, content):
    reply = httpx.get(url + path, timeout=30)
    assert (reply.status_code, reply.content) == (200, content)


class NextRequests:
    """Endpoints that end a reply without a body only once the next request on the connection has
    reached the server (`/next`), so that the reply's head is written before its last body message."""

    def __init__(self):
        self.waiting = []

    async def arrived(self, receive):
        """Returns once the next request has come, or the client has gone."""
        event = asyncio.Event()
        self.waiting.append(event)
        came, told = asyncio.ensure_future(event.wait()), asyncio.ensure_future(receive())
        await asyncio.wait([came, told], return_when=asyncio.FIRST_COMPLETED)
        came.cancel()
        told.cancel()

    async def next(self, scope, receive, send):
        for event in self.waiting:
            event.set()
        self.waiting.clear()
        await PlainTextResponse("next")(scope, receive, send)

    def ending_late(self, status):
        async def endpoint(scope, receive, send):
            await receive()
            await send(start(status))
            if status == 200:
                await send(body(b"streamed", more=True))
            await self.arrived(receive)
            await send(body(b""))
        return endpoint


async def no_content(scope, receive, send):
    await Response(status_code=204)(scope, receive, send)


async def not_modified(scope, receive, send):
    await Response(status_code=304, headers={"etag": '"v1"'})(scope, receive, send)


async def streamed(scope, receive, send):
    await StreamingResponse(iter([b"a", b"b"]), media_type="text/plain")(scope, receive, send)


def bodiless_endpoints():
    late = NextRequests()
    return {"/next": late.next, "/no-content": no_content, "/not-modified": not_modified, "/streamed": streamed,
            "/no-content-late": late.ending_late(204), "/not-modified-late": late.ending_late(304),
            "/streamed-late": late.ending_late(200)}


# A request whose reply has no body, and the reply's status.
BODILESS = {
    "a 204 reply": ("DELETE", "/no-content", 204),
    "a 304 reply": ("GET", "/not-modified", 304),
    "a 204 reply ended after its head was written": ("DELETE", "/no-content-late", 204),
    "a 304 reply ended after its head was written": ("GET", "/not-modified-late", 304),
    "HEAD of a streamed reply": ("HEAD", "/streamed", 200),
    "HEAD of a streamed reply ended after its head was written": ("HEAD", "/streamed-late", 200),
}
REPEATS = 20  # a reply's end races with the writing of its head


def no_body_framing(headers, status):
    """A reply of no body names no transfer coding; a 204 no length either."""
    return "transfer-encoding" not in headers and (status != 204 or "content-length" not in headers)


@pytest.fixture
def bodiless_url(config, models):
    with served_with(config, bodiless_endpoints()) as base_url:
        yield base_url


@pytest.mark.parametrize(("method", "path", "status"), BODILESS.values(), ids=BODILESS.keys())
def test_a_reply_without_a_body_leaves_the_connection_to_the_next_request(bodiless_url, method, path, status):
    request = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    with Connection(bodiless_url, timeout=30) as connection:
        for _ in range(REPEATS):
            connection.send(request + get("/next"))
            reply = connection.reply(method)
            assert reply.status == status and no_body_framing(reply.headers, status), reply
            following = connection.reply()
            assert (following.status, following.body) == (200, b"next"), following
    with httpx.Client(base_url=bodiless_url, timeout=30) as client:
        for _ in range(REPEATS):
            reply = client.request(method, path)
            assert reply.status_code == status and no_body_framing(reply.headers, status), reply.headers
            assert client.get("/next").text == "next"


class Endless:
    """Endpoints that send without end until they are told that their reply is over; `ended` is set
    once one has returned."""

    def __init__(self):
        self.ended = threading.Event()

    async def events(self, request):
        async def generate():
            try:
                while True:
                    yield "data: %s\n\n" % ("x" * 10000)
                    await asyncio.sleep(0.001)
            finally:
                self.ended.set()
        return StreamingResponse(generate(), media_type="text/event-stream")

    def sending(self, status):
        async def endpoint(scope, receive, send):
            await receive()
            told = asyncio.ensure_future(receive())
            await send(start(status))
            while not told.done():
                await send(body(b"x" * 10000, more=True))
                await asyncio.sleep(0.001)
            self.ended.set()
        return endpoint


# A request whose reply carries no body though its endpoint goes on sending.
ENDLESS = {
    "HEAD of an endless event stream": ("HEAD", "/events/"),
    "a 204 reply that goes on sending": ("DELETE", "/no-content"),
    "a 304 reply that goes on sending": ("GET", "/not-modified"),
}


@pytest.mark.parametrize("client_leaves", [False, True], ids=["client stays", "client leaves"])
@pytest.mark.parametrize(("method", "path"), ENDLESS.values(), ids=ENDLESS.keys())
def test_an_endpoint_whose_reply_carries_no_body_is_told_that_it_is_over(config, models, method, path,
                                                                         client_leaves):
    endless = Endless()
    endpoints = {"/events": Starlette(routes=[Route("/", endless.events)]), "/no-content": endless.sending(204),
                 "/not-modified": endless.sending(304), "/next": PlainTextResponse("next")}
    # The stop, at the end of the block, is not held by the endpoint, nor by a client that stays.
    with served_with(config, endpoints) as url, Connection(url, timeout=30) as connection:
        connection.send(f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        reply = connection.reply(method)
        assert reply.body == b"" and "transfer-encoding" not in reply.headers, reply
        if client_leaves:
            connection.sock.close()
        assert endless.ended.wait(30), "the endpoint was never told that its reply is over"
        if not client_leaves:
            connection.send(get("/next"))
            assert connection.reply().body == b"next"

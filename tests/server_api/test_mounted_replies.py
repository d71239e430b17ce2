"""What a client reads from endpoints of the program's own, mounted on the application. A client
that ends its sending side once its request is sent (a half-close, as `nc -N`, some proxies and
scripted clients do) may still read: its endpoint learns that the client's side ended, as ASGI
servers tell it, and what the endpoint then sends reaches the client whole. A reply that its
endpoint ends before its body is whole reaches no client as complete: the connection ends short of
the reply's length or without its last chunk."""

import http.client
import json
import os

import pytest
from starlette.responses import JSONResponse

import vantrel_anpr.vantrel_anpr_server_app as server
from support.raw_http import Connection
from support.server_app import serving

PLATES = {"plates": [{"text": "AB123CD", "confidence": 97}]}
UPLOAD = os.urandom(2 * 1024 * 1024)


async def sending_side_ended(receive):
    """The request's body, once the endpoint has been told that its client's side ended."""
    body = b""
    while (message := await receive())["type"] != "http.disconnect":
        body += message.get("body", b"")
    return body


def start(status=200, *headers):
    return {"type": "http.response.start", "status": status,
            "headers": [(b"content-type", b"text/plain"), *headers]}


def body(data, more=False):
    return {"type": "http.response.body", "body": data, "more_body": more}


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


async def two_pieces(scope, receive, send):
    await sending_side_ended(receive)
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


ENDPOINTS = {"/plates": plates_json, "/own-length": own_length, "/echo": echo, "/two-pieces": two_pieces,
             "/chunked-cut": chunked_cut, "/length-cut": length_cut, "/length-short": length_short,
             "/length-over": length_over}


def get(path):
    return b"GET " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def post(path, data):
    return b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n%s" % (path.encode(), len(data), data)


def plates(reply):
    return json.loads(reply.body) == PLATES


# What the client sends before it ends its sending side, and what it must read: each reply whole
# (a check of its body), or None for a reply that must reach it visibly cut.
CASES = {
    "a JSON reply": (get("/plates"), [plates]),
    "its own Content-Length": (get("/own-length"), [lambda r: r.body == b"x" * 60 + b"y" * 40
                                                    and r.headers["content-length"] == "100"]),
    "a 2 MB upload echoed": (post("/echo", UPLOAD), [lambda r: r.body == UPLOAD]),
    "chunked in two body messages": (get("/two-pieces"), [lambda r: r.body == b"first,second"]),
    "two pipelined requests": (get("/plates") + get("/two-pieces"), [plates, lambda r: r.body == b"first,second"]),
    "ends before its last chunk": (get("/chunked-cut"), [None]),
    "ends short of its length": (get("/length-cut"), [None]),
    "ends its body short of its length": (get("/length-short"), [None]),
    "sends past its length": (get("/length-over"), [None]),
}


@pytest.fixture
def url(config, models):
    app = server.create_app(config)
    for path, endpoint in ENDPOINTS.items():
        app.mount(path, endpoint)
    with serving(app) as base_url:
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

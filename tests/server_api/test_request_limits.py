"""Bodies beyond the size limit, and malformed, truncated, oversized and random requests: a clear
4xx reply or a closed connection, never a crash or a hang, and the server keeps serving."""

import random

import pytest

from support.raw_http import exchange as raw_exchange
from support.server_app import served

LIMIT_MB = 0.001  # 1048 bytes


@pytest.fixture
def limited(config, models):
    config["server"]["max_body_mb"] = LIMIT_MB
    with served(config) as http:
        yield http


def status_of(reply):
    return int(reply.split(b" ", 2)[1]) if reply.startswith(b"HTTP/1.1 ") else None


def test_body_over_the_limit(limited):
    assert limited.app.max_body_bytes == 1048
    reply = limited.post("/api/anpr/binary", content=b"x" * 2000, params={"pretty": "false"})
    assert reply.status_code == 413
    assert reply.json() == {"detail": "Request body too large: the limit is 1048 bytes"}
    assert limited.post("/api/anpr/binary", content=b"x" * 1000).status_code == 200
    files = {"image": ("a.jpg", b"y" * 3000)}
    assert limited.post("/api/anpr", files=files).status_code == 413
    assert limited.get("/api/health").status_code == 200


def test_chunked_body_over_the_limit(limited):
    chunks = b"".join(b"%x\r\n%s\r\n" % (300, b"z" * 300) for _ in range(5)) + b"0\r\n\r\n"
    reply = raw_exchange(str(limited.base_url), b"POST /api/anpr/binary HTTP/1.1\r\nHost: x\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n" + chunks)
    assert status_of(reply) == 413
    assert limited.get("/api/health").status_code == 200


def test_declared_length_over_the_limit_is_refused_before_the_body(limited):
    # The client waits for "100 Continue", which never comes: the refusal arrives first.
    reply = raw_exchange(str(limited.base_url), b"POST /api/anpr/binary HTTP/1.1\r\nHost: x\r\n"
                         b"Content-Length: 100000000\r\nExpect: 100-continue\r\n\r\n")
    assert status_of(reply) == 413 and b"100 Continue" not in reply


def test_expect_continue_within_the_limit(limited):
    reply = raw_exchange(str(limited.base_url), b"POST /api/anpr/binary HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                         b"Content-Length: 5\r\nExpect: 100-continue\r\n\r\nhello")
    assert reply.startswith(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 ")


@pytest.mark.parametrize("request_bytes, expected", [
    (b"GARBAGE\r\n\r\n", 400),
    (b"GET / HTTP/9.9\r\n\r\n", 400),
    (b"GET /api/health HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400),
    (b"GET /api/health HTTP/1.1\r\nBad Header\r\n\r\n", 400),
    (b"POST /api/anpr/binary HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nZZZ\r\n", 400),
    (b"GET /api/health HTTP/1.1\r\nX-Big: " + b"a" * 40000 + b"\r\n\r\n", 431),
    (b"GET /api/hea", None),  # truncated request line: the connection closes
    (b"GET /api/health HTTP/1.1\r\nHost: x\r\n", None),  # header never finished
    (b"POST /api/anpr/binary HTTP/1.1\r\nContent-Length: 50\r\n\r\nonly part", None),
])
def test_malformed_and_truncated_requests(client, request_bytes, expected):
    reply = raw_exchange(str(client.base_url), request_bytes)
    assert status_of(reply) == expected, reply[:200]
    assert client.get("/api/health").status_code == 200


@pytest.mark.parametrize("body", [b"[" * 200000 + b"]" * 200000, b'{"image": ' * 50000, b"\x00" * 1000])
def test_deep_or_broken_json_bodies(client, body):
    reply = client.post("/api/anpr/base64", content=body, headers={"content-type": "application/json"})
    assert reply.status_code in (400, 422)
    assert client.get("/api/health").status_code == 200


def test_http_1_0_request_is_answered_and_closed(client):
    reply = raw_exchange(str(client.base_url), b"GET /api/nothing?pretty=false HTTP/1.0\r\n\r\n")
    assert reply.startswith(b"HTTP/1.0 404 Not Found") and reply.endswith(b'{"detail":"Not Found"}')


def test_pipelined_requests_are_answered_in_order(client):
    one = b"GET /api/nothing?pretty=false HTTP/1.1\r\nHost: x\r\n\r\n"
    two = b"GET /api/health?detailed=bad&pretty=false HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    reply = raw_exchange(str(client.base_url), one + two)
    assert reply.count(b"HTTP/1.1 ") == 2
    assert reply.index(b"404 Not Found") < reply.index(b"422 Unprocessable Entity")


def test_random_requests_never_break_the_server(client):
    rng = random.Random(5)
    pieces = [b"GET ", b"POST ", b"/api/anpr", b"/api/health", b" HTTP/1.1\r\n", b"Host: x\r\n",
              b"Content-Length: 4\r\n", b"Transfer-Encoding: chunked\r\n", b"\r\n", b"\x00\xff", b"%", b"?a=1&",
              b"Content-Type: multipart/form-data; boundary=b\r\n", b"--b\r\n", b"Content-Disposition: form-data\r\n"]
    for _ in range(150):
        data = b"".join(rng.choice(pieces) for _ in range(rng.randint(1, 12)))
        if rng.random() < 0.3:
            data += bytes(rng.randrange(256) for _ in range(rng.randint(1, 60)))
        reply = raw_exchange(str(client.base_url), data, timeout=5)
        status = status_of(reply)
        assert status is None or status < 500, (data, reply[:200])
    assert client.get("/api/health").status_code == 200


def test_random_multipart_bodies_get_client_errors(client):
    rng = random.Random(9)
    parts = [b"--bb\r\n", b"Content-Disposition: form-data; name=\"image\"; filename=\"a.jpg\"\r\n",
             b"Content-Disposition: form-data; name=\"region\"\r\n", b"\r\n", b"data", b"--bb--\r\n", b"--b",
             b"Content-Type: image/jpeg\r\n", b"\xff\xd8"]
    for _ in range(200):
        body = b"".join(rng.choice(parts) for _ in range(rng.randint(0, 14)))
        reply = client.post("/api/anpr", content=body, headers={"content-type": "multipart/form-data; boundary=bb"})
        assert reply.status_code in (200, 400, 422), (body, reply.text)
    assert client.get("/api/health").status_code == 200

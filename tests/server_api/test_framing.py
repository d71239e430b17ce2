"""HTTP/1.1 message framing over a raw socket: where a request's body ends is either certain or the
request is refused and the connection closed, so that nothing a client sends after an unframed
head is ever served as a request of its own."""

import time
from dataclasses import dataclass, field

import pytest

from support.raw_http import Connection

SMUGGLED = b"GET /api/smuggled HTTP/1.1\r\nHost: x\r\n\r\n"
LAST_CHUNK = b"0\r\n\r\n"  # an empty chunked body


def post(*headers, version=b"1.1", body=SMUGGLED):
    head = b"POST /api/anpr/binary HTTP/" + version + b"\r\nHost: x\r\n" + b"".join(h + b"\r\n" for h in headers)
    return head + b"\r\n" + body


def get(target, *headers):
    return b"GET " + target + b" HTTP/1.1\r\nHost: x\r\n" + b"".join(h + b"\r\n" for h in headers) + b"\r\n"


@dataclass
class Slow:
    """Bytes sent one a second, until the server answers or closes."""
    data: bytes


@dataclass
class Pause:
    """A wait, so that the server has read what was sent before the next step sends more."""
    seconds: float = 0.5


@dataclass
class Step:
    send: bytes | Slow
    replies: list = field(default_factory=list)  # (status, a piece of the body or None), in order


def refused(request, status=400):
    return [Step(request, [(status, None)])]


def pipelined(count):
    requests = [get(b"/api/health?pretty=false&detailed=n%d" % i) for i in range(count - 1)]
    requests.append(get(b"/api/health?pretty=false&detailed=n%d" % (count - 1), b"Connection: close"))
    return [Step(b"".join(requests), [(422, b'"input":"n%d"' % i) for i in range(count)])]


CHUNKED = LAST_CHUNK + SMUGGLED  # for a server that reads the body as chunked

HEAD_LIMIT = 32 * 1024  # bytes of a request head, from its first byte to the blank line that ends it


def head(size, *headers, line=None):
    """A GET /api/health head of exactly `size` bytes, padded after `headers` with one header
    field, or with fields of `line` bytes each."""
    start = get(b"/api/health", b"User-Agent: framing-table", *headers)[:-2]
    fields, room = [], size - len(start) - 2
    while room > 0:
        n = room if line is None or room < 2 * line else line
        name = b"X-Pad-%d: " % len(fields)
        fields.append(name + b"a" * (n - len(name) - 2) + b"\r\n")
        room -= n
    data = start + b"".join(fields) + b"\r\n"
    assert len(data) == size
    return data


def split_before_last_byte(data, replies):
    return [Step(data[:-1]), Pause(), Step(data[-1:], replies)]


HEALTH = (200, b'"status"')
LARGE = head(30_000)
OVER = head(47_500, line=100)

CASES = {
    "xchunked": refused(post(b"Transfer-Encoding: xchunked")),
    "identity": refused(post(b"Transfer-Encoding: identity")),
    "gzip": refused(post(b"Transfer-Encoding: gzip")),
    "chunked then identity": refused(post(b"Transfer-Encoding: chunked, identity")),
    "chunked twice": refused(post(b"Transfer-Encoding: chunked, chunked")),
    "chunked with a parameter": refused(post(b"Transfer-Encoding: chunked;x=1", body=CHUNKED)),
    "empty coding list": refused(post(b"Transfer-Encoding: ,")),
    "gzip with a length": refused(post(b"Transfer-Encoding: gzip", b"Content-Length: 5")),
    "gzip then chunked": refused(post(b"Transfer-Encoding: gzip, chunked", body=CHUNKED), 501),
    "gzip and chunked fields": refused(post(b"Transfer-Encoding: gzip", b"Transfer-Encoding: chunked", body=CHUNKED),
                                       501),
    "HTTP/1.0 chunked": refused(post(b"Transfer-Encoding: chunked", version=b"1.0", body=CHUNKED)),
    "HTTP/1.0 chunked with a length": refused(post(b"Transfer-Encoding: chunked", b"Content-Length: 5",
                                                   version=b"1.0", body=CHUNKED)),
    "length and chunked": refused(post(b"Content-Length: 5", b"Transfer-Encoding: chunked", body=CHUNKED)),
    "chunked and length": refused(post(b"Transfer-Encoding: chunked", b"Content-Length: 5", body=CHUNKED)),
    "two lengths": refused(post(b"Content-Length: 5", b"Content-Length: 6")),
    "negative length": refused(post(b"Content-Length: -1")),
    "length of 2**64": refused(post(b"Content-Length: 18446744073709551616")),
    "chunk size overflowing": refused(post(b"Transfer-Encoding: chunked", body=b"10000000000000000\r\n" + SMUGGLED)),
    "10,000 headers": refused(get(b"/api/health", *(b"X-%d: v" % i for i in range(10000))), 431),
    "10,000 four-byte headers": refused(get(b"/api/health", *[b"a:"] * 10000), 431),
    "100 kB header": refused(get(b"/api/health", b"X-Big: " + b"a" * 100_000), 431),
    "bare CR in a header": refused(get(b"/api/health", b"X-A: a\rGET /api/smuggled")),
    "bare LF in a header": refused(get(b"/api/health", b"X-A: a\nGET /api/smuggled")),
    "NUL in a header": refused(get(b"/api/health", b"X-A: a\0b")),
    "chunked body, then the next request": [
        Step(post(b"Transfer-Encoding: Chunked", body=b"5\r\nhello\r\n0\r\n\r\n"), [(200, b'"success"')]),
        Step(get(b"/api/health", b"Connection: close"), [(200, b'"status"')])],
    "keep-alive after a 4xx": [
        Step(get(b"/api/nothing?pretty=false"), [(404, b'{"detail":"Not Found"}')]),
        Step(get(b"/api/health?pretty=false&detailed=bad"), [(422, b'"input":"bad"')]),
        Step(get(b"/api/health", b"Connection: close"), [(200, b'"status"')])],
    # The server's header time-out (30 s) is not configurable, so this case takes that long.
    "head a byte a second": [Step(Slow(get(b"/api/health", b"X-Slow: " + b"a" * 100)))],
    "1000 pipelined requests": pipelined(1000),
    **{f"head of the limit + {n} in one write": refused(head(HEAD_LIMIT + n), 431) for n in range(1, 49)},
    "head of the limit + 1 in lines, in one write": refused(head(HEAD_LIMIT + 1, line=100), 431),
    "head of the limit + 1, its last byte after a pause": split_before_last_byte(head(HEAD_LIMIT + 1), [(431, None)]),
    # A large head leaves the connection a read buffer big enough to take the rest of the next
    # head in one read.
    "large head, then a head of 47,500 bytes": [Step(LARGE, [HEALTH]), Step(OVER, [(431, None)])],
    "large head, then a head of 47,500 bytes, the part past the limit after a pause": [
        Step(LARGE, [HEALTH]), Step(OVER[:HEAD_LIMIT]), Pause(), Step(OVER[HEAD_LIMIT:], [(431, None)])],
    "head of the limit, then the next request in the same write": [
        Step(head(HEAD_LIMIT) + get(b"/api/health", b"Connection: close"), [HEALTH, HEALTH])],
    "head of the limit in lines, then the next request in the same write": [
        Step(head(HEAD_LIMIT, line=100) + get(b"/api/health", b"Connection: close"), [HEALTH, HEALTH])],
    "head of the limit, its last byte after a pause": split_before_last_byte(head(HEAD_LIMIT, b"Connection: close"),
                                                                             [HEALTH]),
    "head of the limit, then a head of the limit + 1": [Step(head(HEAD_LIMIT), [HEALTH]),
                                                        Step(head(HEAD_LIMIT + 1), [(431, None)])],
}


@pytest.mark.parametrize("steps", CASES.values(), ids=CASES.keys())
def test_framing(client, steps):
    """Each step's replies come in order; then the server closes the connection by itself, with
    nothing more sent (in particular no reply to a request hidden in a refused one's body)."""
    with Connection(client.base_url, timeout=60) as connection:
        for step in steps:
            if isinstance(step, Pause):
                time.sleep(step.seconds)
                continue
            if isinstance(step.send, Slow):
                connection.send_slowly(step.send.data)
            else:
                connection.send(step.send)
            for status, piece in step.replies:
                reply = connection.reply()
                assert reply.status == status, reply
                assert piece is None or piece in reply.body, reply
        assert connection.rest() == b""
    assert client.get("/api/health").status_code == 200

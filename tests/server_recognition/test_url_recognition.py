"""Recognition by URL: the address guard, the fetch (no proxy, no redirects, a size limit) and the
failure replies. Every fetch reaches a stand-in on 127.0.0.1 through the fetch's network seam:
host names resolve by conftest.NAMES and every vetted address connects to the stand-in."""

import contextlib
import json
import socket
import threading

import pytest

import vantrel_anpr.vantrel_anpr_server_app as server
from recognition_helpers import error_lines, jpeg
from support.http_double import HttpDouble, Reply

PRIVATE = "URLs pointing to private/internal networks are not allowed"

REFUSED = ["http://127.0.0.1/plate.jpg", "http://10.1.2.3/plate.jpg", "http://192.168.0.10/plate.jpg",
           "http://[::1]/plate.jpg", "http://[fe80::1]/plate.jpg", "http://0.0.0.0/plate.jpg",
           "http://LOCALHOST/plate.jpg", "http://localhost.x/plate.jpg", "http://u:p@127.0.0.1:9/plate.jpg",
           "http://127.1/plate.jpg", "http://2130706433/plate.jpg", "http://0x7f.0.0.1/plate.jpg",
           "http://[::ffff:127.0.0.1]/plate.jpg", "http://169.254.169.254/latest/meta-data/",
           "http://metadata.google.internal/computeMetadata/v1/", "http://0.0.0.0.example/plate.jpg",
           "http://inside.test/plate.jpg", "http://mixed.test/plate.jpg", "https://inside.test:8443/plate.jpg",
           "ftp://127.0.0.1/plate.jpg"]
# (URL, the Host header its request carries)
PASSED = [("http://100.64.0.1/plate.jpg", "100.64.0.1"), ("http://93.184.216.34/plate.jpg", "93.184.216.34"),
          ("http://[2606:4700::1111]/plate.jpg", "[2606:4700::1111]"), ("http://images.test/plate.jpg", "images.test"),
          ("http://u:p@IMAGES.test:8080/plate.jpg?size=1#top", "IMAGES.test:8080")]


def recognise(client, url, path="/api/anpr/url", **extra):
    return client.post(path, json={"url": url, **extra})


def test_guard_refuses(client, images):
    outcomes = {(path, url): recognise(client, url, path) for path in ("/api/anpr/url", "/api/anpr/mmc/url")
                for url in REFUSED}
    assert {key: (r.status_code, r.json()) for key, r in outcomes.items()} == {
        key: (400, {"detail": PRIVATE}) for key in outcomes}
    assert images.requests == []
    assert server.state.error_count == 0 and error_lines() == []


def test_guard_passes_and_the_image_is_fetched(client, images):
    for url, host in PASSED:
        body = recognise(client, url).json()
        assert body["success"], (url, body)
        assert [p["plate_text"] for p in body["results"]] == ["AB123", "AB123"]
        request = images.requests.pop()
        assert (request.method, request.path, request.headers["host"]) == ("GET", "/plate.jpg", host)


def test_urls_that_cannot_be_fetched(client, images):
    for url, error in [
        ("file:///etc/passwd", "Request URL has an unsupported protocol 'file://'."),
        ("ftp://images.test/plate.jpg", "Request URL has an unsupported protocol 'ftp://'."),
        ("plate.jpg", "Request URL is missing an 'http://' or 'https://' protocol."),
        ("http:///plate.jpg", "Request URL is missing a host."),
        ("http://nowhere.test/plate.jpg", "Could not resolve host: nowhere.test"),
        ("http://[::1/plate.jpg", "Invalid IPv6 URL"),
    ]:
        server.state.log_queue.clear()
        body = recognise(client, url).json()
        assert (body["success"], body["error"]) == (False, error)
        assert error_lines() == ["ANPR URL error: " + error]
    assert server.state.error_count == 6 and images.requests == []


def test_the_next_address_is_tried_when_one_cannot_be_reached(client, images):
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))  # bound, never listening: connections are refused
        ports = {"93.184.216.34": closed.getsockname()[1], "93.184.216.35": images.server.server_address[1]}
        server._set_url_network(resolve=lambda host: list(ports), connect=lambda address: f"127.0.0.1:{ports[address]}")
        assert recognise(client, "http://two.test/plate.jpg").json()["success"]
    assert images.paths() == ["/plate.jpg"]


def test_a_redirect_is_not_followed(client, images):
    images.routes["/plate.jpg"] = Reply(302, b"", {"Location": "/elsewhere.jpg"})
    images.routes["/elsewhere.jpg"] = Reply(200, jpeg())
    body = recognise(client, "http://images.test/plate.jpg", "/api/anpr/mmc/url").json()
    assert (body["success"], body["error"]) == (False, "HTTP error 302 Found")
    assert images.paths() == ["/plate.jpg"]
    assert error_lines() == ["ANPR+MMC URL error: HTTP error 302 Found"]


def test_an_error_status_fails(client, images):
    body = recognise(client, "http://images.test/missing.jpg").json()
    assert (body["success"], body["error"]) == (False, "HTTP error 404 Not Found")


def request_line(connection):
    """The first line of the request that arrives on `connection`, once its head is in (as much as
    came when the client leaves first)."""
    head = b""
    with contextlib.suppress(OSError):
        while b"\r\n\r\n" not in head:
            data = connection.recv(65536)
            if not data:
                break
            head += data
    return head.split(b"\r\n", 1)[0]


NOT_FOUND = b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"


@contextlib.contextmanager
def raw_image_server(body, path, go=None):
    """Answers the first GET of `path` with `body` and no Content-Length (the end of the body is the
    end of the connection), after `go` is set when given; any other request that reaches the port
    first (other programs ask listening ports for their health) is answered 404. Yields its port."""
    listener = socket.create_server(("127.0.0.1", 0))

    def serve():
        with listener:
            while True:
                connection, _ = listener.accept()
                with connection:
                    if request_line(connection).startswith(f"GET {path} ".encode()):
                        if go is not None:
                            go.wait(30)
                        connection.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body)
                        return
                    with contextlib.suppress(OSError):
                        connection.sendall(NOT_FOUND)

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield listener.getsockname()[1]
    thread.join(30)


@pytest.mark.parametrize("announced", [True, False], ids=["content-length", "until-close"])
def test_a_body_over_the_limit_fails(client, config, images, announced):
    config["server"]["max_url_image_mb"] = 0.01  # 10485 bytes
    large = jpeg() + b"\0" * 20000
    if announced:
        images.routes["/plate.jpg"] = Reply(200, large)
        body = recognise(client, "http://images.test/plate.jpg").json()
    else:
        with raw_image_server(large, "/plate.jpg") as port:
            server._set_url_network(connect=lambda address: f"127.0.0.1:{port}")
            body = recognise(client, "http://93.184.216.34/plate.jpg").json()
    assert (body["success"], body["error"]) == (False, "Image larger than the limit of 10485 bytes")
    config["server"]["max_url_image_mb"] = 1
    images.routes["/plate.jpg"] = Reply(200, large)
    server._set_url_network(resolve=lambda host: ["93.184.216.34"],
                            connect=lambda address: f"127.0.0.1:{images.server.server_address[1]}")
    assert recognise(client, "http://images.test/plate.jpg").json()["success"]


def test_a_bad_limit_setting_fails_the_request(client, config, images):
    config["server"]["max_url_image_mb"] = "lots"
    body = recognise(client, "http://images.test/plate.jpg").json()
    assert (body["success"], body["error"]) == (False, "server.max_url_image_mb must be a positive number")


def test_a_proxy_in_the_environment_is_not_used(client, images, monkeypatch):
    with HttpDouble() as proxy:
        for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy", "ALL_PROXY"):
            monkeypatch.setenv(name, proxy.url)
        monkeypatch.delenv("no_proxy", raising=False)
        monkeypatch.delenv("NO_PROXY", raising=False)
        assert recognise(client, "http://images.test/plate.jpg").json()["success"]
        assert proxy.requests == [] and images.paths() == ["/plate.jpg"]


def test_a_slow_image_server_holds_up_no_other_request(client):
    go = threading.Event()
    with raw_image_server(jpeg(), "/a.jpg", go) as port:
        server._set_url_network(connect=lambda address: f"127.0.0.1:{port}")
        outcome = []
        fetching = threading.Thread(target=lambda: outcome.append(recognise(client, "http://93.184.216.34/a.jpg")))
        fetching.start()
        for _ in range(5):
            assert client.get("/api/health").status_code == 200
        go.set()
        fetching.join(30)
    assert outcome[0].json()["success"]


def test_bodies_that_are_no_url_request(client, images):
    for content, error in [
        (b"not json", "Expecting value: line 1 column 1 (char 0)"),
        (b'["http://images.test/plate.jpg"]', "'list' object has no attribute 'get'"),
        (json.dumps({"url": 5}).encode(), "'url' must be text"),
        (b'{"url": "http://images.test/\xff.jpg"}',
         "'utf-8' codec can't decode byte 0xff in position 28: invalid start byte"),
        # A lone surrogate makes a body unreadable too: no record or reply can carry it.
        (b'{"url": "http://images.test/\\ud800.jpg"}',
         "'utf-8' codec can't encode character '\\ud800' in position 19: surrogates not allowed"),
        (b'{"url": "http://images.test/plate.jpg", "region": "\\udc00\\ud800"}',
         "'utf-8' codec can't encode characters in position 0-1: surrogates not allowed"),
    ]:
        server.state.log_queue.clear()
        body = client.post("/api/anpr/url", content=content, headers={"content-type": "application/json"}).json()
        assert (body["success"], body["error"]) == (False, error)
        assert error_lines() == ["ANPR URL error: " + error]
    assert server.state.error_count == 6 and images.requests == []


def test_region_is_handed_on(client, images, generated):
    assert recognise(client, "http://images.test/plate.jpg", region="kor").json()["success"]
    assert generated[1].current_region == "korea"


def test_fetch_function_for_other_callers(images):
    assert server._fetch_url_image("http://images.test/plate.jpg") == jpeg()
    with pytest.raises(server.HTTPException) as refused:
        server._fetch_url_image("http://inside.test/plate.jpg")
    assert (refused.value.status_code, refused.value.detail) == (400, PRIVATE)
    with pytest.raises(OSError, match="HTTP error 404 Not Found"):
        server._fetch_url_image("http://images.test/missing.jpg")

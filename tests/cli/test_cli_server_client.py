"""The running-server client: base address, the three request shapes, the multipart body, and
how failures reach the caller."""

import re
import types

import pytest

from support.http_double import Reply
from support.ports import free_port


@pytest.mark.parametrize("fields, url", [
    ({}, "http://127.0.0.1:8000"),
    ({"host": None, "port": None}, "http://127.0.0.1:8000"),
    ({"host": "", "port": 0}, "http://127.0.0.1:8000"),
    ({"host": "192.168.1.10", "port": 9000}, "http://192.168.1.10:9000"),
    ({"host": " odd host "}, "http:// odd host :8000"),  # verbatim
])
def test_base_address(cli, fields, url):
    assert cli._server_base_url(types.SimpleNamespace(**fields)) == url


def multipart_parts(request):
    match = re.fullmatch(r"multipart/form-data; boundary=(----Boundary\d{39,})", request.headers["content-type"])
    assert match, request.headers["content-type"]
    boundary = match.group(1).encode()
    body = request.body
    assert body.endswith(b"--" + boundary + b"--\r\n")
    return boundary, body


def test_multipart_upload_byte_for_byte(cli, api):
    api.routes["/api/anpr"] = Reply.json({"ok": 1})
    image = bytes(range(256)) * 3 + b"\r\n--" + b"\r\n"
    reply = cli._server_api(api.url + "/api/anpr", "GET", data={"region": "korea", "n": 3},
                            files={"image": ("car.jpg", image, "image/jpeg")})
    assert reply == {"ok": 1}
    (request,) = api.requests
    assert request.method == "POST"  # files always go out as a POST
    boundary, body = multipart_parts(request)
    assert body == (b"--" + boundary + b"\r\n"
                    b'Content-Disposition: form-data; name="image"; filename="car.jpg"\r\n'
                    b"Content-Type: image/jpeg\r\n\r\n" + image + b"\r\n"
                    b"--" + boundary + b"\r\n"
                    b'Content-Disposition: form-data; name="region"\r\n\r\nkorea\r\n'
                    b"--" + boundary + b"\r\n"
                    b'Content-Disposition: form-data; name="n"\r\n\r\n3\r\n'
                    b"--" + boundary + b"--\r\n")
    assert body.count(boundary) == 4  # once per part and in the closing line


def test_multipart_boundary_is_random_and_names_are_escaped(cli, api):
    api.routes["/up"] = Reply.json({})
    crafted = 'x.jpg"; name="region\r\n\r\nkorea'
    for method in ("PUT", "POST"):
        cli._server_api(api.url + "/up", method, files={'a"b': (crafted, b"\x00\xff", "image/png")})
    first, second = (multipart_parts(r) for r in api.requests)
    assert first[0] != second[0]
    assert b'name="a%22b"; filename="x.jpg%22; name=%22region%0D%0A%0D%0Akorea"\r\n' in first[1]
    assert first[1].count(b"Content-Disposition") == 1
    assert [r.method for r in api.requests] == ["POST", "POST"]


@pytest.mark.parametrize("method, data, sent_method, body, content_type", [
    ("POST", {"region": "korea", "ü": 1.5}, "POST", b'{"region": "korea", "\\u00fc": 1.5}', "application/json"),
    ("PUT", {"b": [1, None, True], "a": "x"}, "PUT", b'{"b": [1, null, true], "a": "x"}', "application/json"),
    ("GET", {"region": "korea"}, "GET", b"", None),      # a GET never carries data
    ("post", {"region": "korea"}, "post", b"", None),    # only exactly POST or PUT send JSON
    ("PUT", {}, "PUT", b"", None),                       # an empty mapping sends nothing
    ("POST", None, "POST", b"", None),
])
def test_json_and_bare_requests(cli, api, method, data, sent_method, body, content_type):
    api.routes["/api/region"] = Reply.json({"success": True})
    if method == "post":  # the double answers the methods it knows
        api.server.RequestHandlerClass.do_post = api.server.RequestHandlerClass.do_GET
    assert cli._server_api(api.url + "/api/region", method, data) == {"success": True}
    (request,) = api.requests
    assert (request.method, request.query, request.body) == (sent_method, "", body)
    assert request.headers.get("content-type") == content_type


def test_empty_files_mapping_means_no_files(cli, api):
    api.routes["/x"] = Reply.json([1, 2])
    assert cli._server_api(api.url + "/x", "POST", {"a": 1}, {}) == [1, 2]
    assert api.requests[0].headers["content-type"] == "application/json"


@pytest.mark.parametrize("reply, status, reason", [
    (Reply.json({"detail": "Models not loaded"}, status=503), 503, "Service Unavailable"),
    (Reply(404, b'{"detail": "Not Found"}'), 404, "Not Found"),
    (Reply(500, b"<html>oops</html>"), 500, "Internal Server Error"),
])
def test_error_status_raises_with_reason_status_and_body(cli, api, reply, status, reason):
    api.routes["/api/health"] = reply
    with pytest.raises(cli.ServerRequestError) as failure:
        cli._server_api(api.url + "/api/health")
    error = failure.value
    assert (error.reason, error.status, error.body) == (reason, status, reply.body)
    assert str(error) == f"HTTP {status}: {reason}"
    assert isinstance(error, OSError)


def test_refused_connection_raises_with_the_systems_text(cli):
    with pytest.raises(cli.ServerRequestError) as failure:
        cli._server_api(f"http://127.0.0.1:{free_port()}/api/health")
    assert (failure.value.reason, failure.value.status, failure.value.body) == ("Connection refused", None, None)
    assert str(failure.value) == "Connection refused"


@pytest.mark.parametrize("body", [b"", b"not json", b'{"a": '])
def test_reply_that_is_not_json_is_the_readers_failure(cli, api, body):
    api.routes["/x"] = Reply(200, body)
    with pytest.raises(ValueError) as failure:
        cli._server_api(api.url + "/x")
    assert not isinstance(failure.value, cli.ServerRequestError)


def test_reply_cut_short_is_no_request_error(cli, api):
    api.routes["/x"] = Reply(200, b'{"a": 1, "b": 2}', cut_after=4)
    with pytest.raises(OSError) as failure:
        cli._server_api(api.url + "/x")
    assert not isinstance(failure.value, cli.ServerRequestError)


@pytest.mark.parametrize("files, error", [
    ({"image": ("a.jpg", "text", "image/jpeg")}, TypeError),
    ({"image": ("a.jpg", b"x")}, ValueError),
])
def test_bad_file_triples_fail_before_sending(cli, api, files, error):
    with pytest.raises(error):
        cli._server_api(api.url + "/x", files=files)
    assert api.requests == []


def test_error_is_constructible_as_documented(cli):
    error = cli.ServerRequestError("Not Found", 404, b"{}")
    assert (str(error), error.reason, error.status, error.body) == ("HTTP 404: Not Found", "Not Found", 404, b"{}")
    assert str(cli.ServerRequestError("timed out")) == "timed out"

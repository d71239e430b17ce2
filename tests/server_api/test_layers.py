"""The cross-origin layer (inner) and the pretty-printing layer (outer) around every route."""

import json

import pytest

from support.server_app import served

ORIGIN = "http://dashboard.example"


@pytest.mark.parametrize("method", ["GET", "POST", "PUT", "DELETE", "OPTIONS"])
def test_preflight_for_each_allowed_method(client, method):
    reply = client.options("/api/watchlist", headers={
        "Origin": ORIGIN, "Access-Control-Request-Method": method,
        "Access-Control-Request-Headers": "X-Custom, Content-Type"})
    assert (reply.status_code, reply.text) == (200, "OK")
    assert reply.headers["access-control-allow-origin"] == "*"
    assert reply.headers["access-control-allow-methods"] == "GET, POST, PUT, DELETE, OPTIONS"
    assert reply.headers["access-control-allow-headers"] == "X-Custom, Content-Type"
    assert reply.headers["access-control-max-age"] == "600"


def test_preflight_for_a_method_not_allowed(client):
    reply = client.options("/api/health", headers={"Origin": ORIGIN, "Access-Control-Request-Method": "PATCH"})
    assert (reply.status_code, reply.text) == (400, "Disallowed CORS method")


def test_options_without_origin_is_routed(client):
    assert client.options("/api/health").status_code == 405


def test_cross_origin_reply_is_indented_and_keeps_its_headers(client):
    reply = client.get("/api/health", headers={"Origin": ORIGIN})
    assert reply.headers["access-control-allow-origin"] == "*"
    assert reply.headers["access-control-expose-headers"] == "Mcp-Session-Id"
    assert reply.headers["content-type"] == "application/json"
    assert reply.text == json.dumps(reply.json(), indent=2, ensure_ascii=False)
    with_cookie = client.get("/api/health", headers={"Origin": ORIGIN, "Cookie": "a=b"})
    assert with_cookie.headers["access-control-allow-origin"] == ORIGIN
    assert with_cookie.headers["vary"] == "Origin"
    assert "access-control-allow-origin" not in client.get("/api/health").headers


def test_pretty_printing_forms(home, config, models, monkeypatch):
    # A configuration folder named in Korean and Chinese, so that the health reply carries it.
    (home / "홈-車").mkdir()
    monkeypatch.setenv("HOME", str(home / "홈-車"))
    with served(config) as http:
        compact = http.get("/api/health", params={"pretty": "false"})
        assert "홈-車" in compact.json()["config_dir"]
        # The handler's own JSON as Python web frameworks write it: no blanks, UTF-8 as itself.
        assert compact.content == json.dumps(compact.json(), ensure_ascii=False, separators=(",", ":")).encode()
        for params in ({}, {"pretty": "False"}, {"pretty": "0"}, {"pretty": "true"}):
            reply = http.get("/api/health", params=params)
            assert reply.text == json.dumps(reply.json(), indent=2, ensure_ascii=False), params
            assert "홈-車".encode() in reply.content
            assert reply.headers["content-type"] == "application/json"


def test_error_replies_are_indented_with_their_status(client):
    reply = client.get("/api/images/missing.jpg")
    assert reply.status_code == 404
    assert reply.text == '{\n  "detail": "Image not found"\n}'


def test_other_media_types_pass_untouched(client, tmp_path):
    page = client.get("/")
    assert page.headers["content-type"].startswith("text/html") and page.text.startswith("<")
    images = tmp_path / "home" / ".vantrel" / "results" / "images"
    images.mkdir(parents=True, exist_ok=True)
    (images / "7_thumb.jpg").write_bytes(b'{"not": "json"}')
    reply = client.get("/api/images/7_thumb.jpg")
    assert (reply.headers["content-type"], reply.content) == ("image/jpeg", b'{"not": "json"}')

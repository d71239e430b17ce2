"""Typed inputs are converted, or refused with status 422 and the error records Python web
frameworks give, before any handler runs."""

import json

import pytest

INT_MSG = "Input should be a valid integer, unable to parse string as an integer"
BOOL_MSG = "Input should be a valid boolean, unable to interpret input"
NUMBER_MSG = "Input should be a valid number, unable to parse string as a number"


def detail(reply):
    assert reply.status_code == 422, reply.text
    return reply.json()["detail"]


@pytest.mark.parametrize("method, url, expected", [
    ("GET", "/api/health?detailed=maybe", [
        {"type": "bool_parsing", "loc": ["query", "detailed"], "msg": BOOL_MSG, "input": "maybe"}]),
    ("GET", "/api/health?detailed=", [
        {"type": "bool_parsing", "loc": ["query", "detailed"], "msg": BOOL_MSG, "input": ""}]),
    ("GET", "/api/history?limit=a&offset=1.5", [
        {"type": "int_parsing", "loc": ["query", "limit"], "msg": INT_MSG, "input": "a"},
        {"type": "int_parsing", "loc": ["query", "offset"], "msg": INT_MSG, "input": "1.5"}]),
    ("GET", "/api/stats/chart?period=1e3", [
        {"type": "int_parsing", "loc": ["query", "period"], "msg": INT_MSG, "input": "1e3"}]),
    ("GET", "/api/history/search?min_confidence=high", [
        {"type": "float_parsing", "loc": ["query", "min_confidence"], "msg": NUMBER_MSG, "input": "high"}]),
    ("PUT", "/api/threads", [
        {"type": "missing", "loc": ["query", "count"], "msg": "Field required", "input": None}]),
    ("PUT", "/api/threads?count=%E2%82%AC", [
        {"type": "int_parsing", "loc": ["query", "count"], "msg": INT_MSG, "input": "\u20ac"}]),
    ("GET", "/api/history/twelve", [
        {"type": "int_parsing", "loc": ["path", "detection_id"], "msg": INT_MSG, "input": "twelve"}]),
    ("DELETE", "/api/watchlist/9223372036854775808", [
        {"type": "int_parsing", "loc": ["path", "watchlist_id"], "msg": INT_MSG, "input": "9223372036854775808"}]),
    ("POST", "/api/anpr", [{"type": "missing", "loc": ["body", "image"], "msg": "Field required", "input": None}]),
    ("POST", "/api/anpr/mmc/batch", [
        {"type": "missing", "loc": ["body", "images"], "msg": "Field required", "input": None}]),
    ("POST", "/api/anpr/base64", [{"type": "missing", "loc": ["body"], "msg": "Field required", "input": None}]),
])
def test_unconvertible_or_missing_inputs(client, method, url, expected):
    assert detail(client.request(method, url)) == expected


# Spellings the frameworks accept; each reaches the handler.
@pytest.mark.parametrize("value", ["1", "0", "true", "False", "TRUE", "t", "F", "yes", "No", "y", "n", "on", "OFF"])
def test_boolean_spellings(client, value):
    assert client.get("/api/health", params={"detailed": value}).status_code == 200


@pytest.mark.parametrize("value", [" 12 ", "+12", "1_000", "12.00", "-3"])
def test_integer_spellings(client, value):
    assert client.get("/api/history", params={"limit": value}).status_code == 200


def test_form_field_that_is_not_a_file(client):
    errors = detail(client.post("/api/anpr", data={"image": "text"}))
    assert errors == [{"type": "value_error", "loc": ["body", "image"],
                       "msg": "Value error, Expected UploadFile, received: <class 'str'>", "input": "text",
                       "ctx": {"error": {}}}]


def test_upload_reaches_the_handler(client):
    # The stand-in models cannot recognise: the handler answers a failed recognition.
    reply = client.post("/api/anpr", files={"image": ("a.jpg", b"\xff\xd8")}, data={"region": "eu"})
    assert (reply.status_code, reply.json()["success"]) == (200, False)
    files = [("images", ("a.jpg", b"1")), ("images", ("b.jpg", b"2"))]
    assert client.post("/api/anpr/batch", files=files).json()["total_images"] == 2


@pytest.mark.parametrize("body, content_type, expected", [
    (b"{bad", "application/json", [{"type": "json_invalid", "loc": ["body", 1], "msg": "JSON decode error", "input": {},
                                    "ctx": {"error": "Expecting property name enclosed in double quotes"}}]),
    (b"[1]", "application/json", [{"type": "model_attributes_type", "loc": ["body"],
                                   "msg": "Input should be a valid dictionary or object to extract fields from",
                                   "input": [1]}]),
    (b'{"image": 5}', "application/json", [{"type": "string_type", "loc": ["body", "image"],
                                            "msg": "Input should be a valid string", "input": 5}]),
    (b"{}", "application/json; charset=utf-8", [{"type": "missing", "loc": ["body", "image"], "msg": "Field required",
                                                 "input": {}}]),
    (b'{"image": "x"}', "text/plain", [{"type": "model_attributes_type", "loc": ["body"],
                                        "msg": "Input should be a valid dictionary or object to extract fields from",
                                        "input": '{"image": "x"}'}]),
])
def test_json_bodies_that_do_not_fit_the_record(client, body, content_type, expected):
    reply = client.post("/api/anpr/base64", content=body, headers={"content-type": content_type})
    assert detail(reply) == expected


def test_json_body_that_fits_reaches_the_handler(client):
    reply = client.post("/api/anpr/base64", json={"image": "AAAA", "region": None, "extra": 1})
    assert (reply.status_code, reply.json()["success"]) == (200, False)
    assert client.post("/api/watchlist", json={"plate": "AB123"}).status_code == 200
    errors = detail(client.post("/api/watchlist", json={"plate": None}))
    assert errors == [{"type": "string_type", "loc": ["body", "plate"], "msg": "Input should be a valid string",
                       "input": None}]


def test_broken_form_bodies_get_400(client):
    headers = {"content-type": "multipart/form-data; boundary=zz"}
    reply = client.post("/api/anpr", content=b"garbage", headers=headers, params={"pretty": "false"})
    assert (reply.status_code, reply.json()) == (400, {"detail": "Invalid multipart data."})
    reply = client.post("/api/anpr", content=b"x", headers={"content-type": "multipart/form-data"})
    assert (reply.status_code, reply.json()) == (400, {"detail": "Missing boundary in multipart."})
    reply = client.post("/api/anpr/base64", content=b'{"image": "\xff"}', headers={"content-type": "application/json"})
    assert (reply.status_code, reply.json()) == (400, {"detail": "There was an error parsing the body"})
    assert client.get("/api/health").status_code == 200


def test_validation_reply_is_compact_when_asked(client):
    reply = client.get("/api/health", params={"detailed": "x", "pretty": "false"})
    assert reply.content == json.dumps({"detail": [
        {"type": "bool_parsing", "loc": ["query", "detailed"], "msg": BOOL_MSG, "input": "x"}]},
        separators=(",", ":")).encode()

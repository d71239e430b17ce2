"""The base64 routes read the image text leniently, as Python's b64decode reads a text."""

import base64

import pytest

import vantrel_anpr.vantrel_anpr_server_app as server
from recognition_helpers import error_lines, jpeg


def image_text(fill):
    """A JPEG whose base64 text ends with `fill` "=" characters (trailing zero bytes after the
    picture's end do not disturb decoding)."""
    image = jpeg()
    image += b"\0" * ((-fill - len(image)) % 3)
    text = base64.b64encode(image).decode()
    assert text.endswith("=" * fill) and not text.endswith("=" * (fill + 1))
    return text


def wrapped(text, width=76):
    return "\r\n".join(text[i:i + width] for i in range(0, len(text), width)) + "\n"


def url_safe_noise(text):
    return "-_".join(text[i:i + 100] for i in range(0, len(text), 100))


def test_lenient_decoding(client):
    for name, text, decodes in [
        ("line-wrapped", wrapped(image_text(0)), True),
        ("wrapped, leading blank", " " + wrapped(image_text(2), 64), True),
        ("URL-safe characters skipped", url_safe_noise(image_text(1)), True),
        ("ends at the fill that closes a group", image_text(2) + "QUJD" + "garbage", True),
        ("ends at one fill", image_text(1) + "QUJD", True),
        ("last group of three", image_text(1).rstrip("="), False),
        ("last group of two", image_text(2).rstrip("="), False),
        ("last group of one", image_text(0) + "Q", False),
        ("data-URL prefix", "data:image/jpeg;base64," + image_text(0), False),
        ("beyond ASCII", image_text(0) + "é", False),
    ]:
        server.state.error_count = 0
        server.state.log_queue.clear()
        body = client.post("/api/anpr/base64", json={"image": text}).json()
        assert body["success"] is decodes, (name, body)
        if decodes:
            assert [p["plate_text"] for p in body["results"]] == ["AB123", "AB123"], name
            assert server.state.error_count == 0, name
        else:
            assert server.state.error_count == 1, name
            assert error_lines() == ["ANPR base64 error: " + body["error"]], name


@pytest.mark.parametrize("text, error", [
    ("QUJDQ", "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a multiple of 4"),
    ("QUJDQUI", "Incorrect padding"),
])
def test_decoder_texts(client, text, error):
    assert client.post("/api/anpr/mmc/base64", json={"image": text}).json()["error"] == error
    assert error_lines() == ["ANPR+MMC base64 error: " + error]


def test_large_text_decodes_off_the_loop(client):
    image = jpeg() + b"\0" * 300_000  # bytes after the picture's end are not looked at
    text = wrapped(base64.b64encode(image).decode())
    assert len(text) > 256 * 1024
    assert client.post("/api/anpr/base64", json={"image": text}).json()["success"]


@pytest.mark.parametrize("body", [b'{"image": "QUJD\\ud800"}', b'{"image": "QUJD", "region": "\\udc00\\ud800"}',
                                  b'{"image": "QUJD\xed\xa0\x80"}'])
def test_a_lone_surrogate_is_refused_as_an_unreadable_body(client, body):
    headers = {"content-type": "application/json"}
    unreadable = client.post("/api/anpr/base64", content=b'{"image": "QUJD\xff"}', headers=headers)
    server.state.error_count = 0
    server.state.log_queue.clear()
    reply = client.post("/api/anpr/base64", content=body, headers=headers)
    assert (reply.status_code, reply.content) == (unreadable.status_code, unreadable.content)
    assert (reply.status_code, reply.json()) == (400, {"detail": "There was an error parsing the body"})
    assert server.state.error_count == 0 and list(server.state.log_queue) == []

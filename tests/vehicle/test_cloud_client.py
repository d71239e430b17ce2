import io
import json
import re
import socket
import threading

import pytest
from PIL import Image

from support.http_double import Reply

PLATES = [{"ocr": "AB123", "ltrb": [0.1, 0.2, 0.3, 0.25]}, {"ocr": "Ünï", "ltrb": [0.5, 0.5, 0.6, 0.55]}]


def jpeg_bytes(width=64, height=48):
    buf = io.BytesIO()
    Image.new("RGB", (width, height), (10, 200, 30)).save(buf, "JPEG")
    return buf.getvalue()


@pytest.fixture
def client(mmc, cloud):
    return mmc._create_mmc_trusted("user-1", "sig ü/+", "s3cret")


# --- construction -------------------------------------------------------------------------

@pytest.mark.parametrize("args", [("", "sig"), ("user", None), (None, "sig"), ("user", "")])
def test_missing_credentials_are_refused_before_any_request(mmc, cloud, args):
    with pytest.raises(ValueError, match="^Invalid credentials$"):
        mmc._create_mmc_trusted(*args)
    with pytest.raises(ValueError, match="^Invalid credentials$"):
        mmc.vt_anpr_mmc(*args)
    assert cloud.requests == []


@pytest.mark.parametrize("name,args", [("user_name", (1, "s")), ("signature", ("u", b"s")),
                                       ("mmc_secret", ("u", "s", 3)), ("signature", ("u",)),
                                       ("user_name", ())])
def test_wrong_argument_types_name_the_argument(mmc, name, args):
    with pytest.raises(TypeError, match=name):
        mmc._create_mmc_trusted(*args)
    with pytest.raises(TypeError, match=name):
        mmc.vt_anpr_mmc(*args)


def test_attributes_come_from_the_settings(mmc, cloud, monkeypatch):
    monkeypatch.setattr(mmc, "_MMC_SECRET_HEADER", "X-Test-Secret")
    client = mmc.vt_anpr_mmc(user_name="u", signature="s", mmc_secret=None)
    assert (client._user, client._sig, client._mmc_secret) == ("u", "s", None)
    assert (client._url, client._hdr) == (cloud.endpoint, "X-Test-Secret")


def test_empty_service_url_fails(mmc, monkeypatch):
    monkeypatch.setattr(mmc, "_MMC_URL", "")
    with pytest.raises(RuntimeError, match="^MMC endpoint unavailable$"):
        mmc._create_mmc_trusted("u", "s")


# --- the request --------------------------------------------------------------------------

def test_request_body_is_the_three_part_form_byte_for_byte(client, cloud):
    image = jpeg_bytes()
    reply = client.enrich(image, PLATES)
    (request,) = cloud.requests
    assert (request.method, request.path) == ("POST", "/v1/mmc/anpr")
    content_type = request.headers["content-type"]
    match = re.fullmatch(r"multipart/form-data; boundary=(----B\d+)", content_type)
    assert match
    b = match.group(1).encode()
    account = json.dumps({"user_id": "user-1", "signature": "sig ü/+"}).encode()
    plates = json.dumps({"results": PLATES}).encode()
    expected = (
        b"--" + b + b"\r\n"
        b'Content-Disposition: form-data; name="user"\r\n'
        b"Content-Type: application/json\r\n\r\n" + account + b"\r\n"
        b"--" + b + b"\r\n"
        b'Content-Disposition: form-data; name="image"; filename="i.jpg"\r\n'
        b"Content-Type: image/jpeg\r\n\r\n" + image + b"\r\n"
        b"--" + b + b"\r\n"
        b'Content-Disposition: form-data; name="anpr_results"\r\n'
        b"Content-Type: application/json\r\n\r\n" + plates + b"\r\n"
        b"--" + b + b"--\r\n")
    assert request.body == expected
    assert b"\\u00dc" in plates  # non-ASCII text travels as escapes
    assert request.headers["x-mmc-secret"] == "s3cret"
    assert request.headers["content-length"] == str(len(expected))
    assert reply["mmc_request_id"] == "r-1"
    assert isinstance(reply["_client_sec"], float)


@pytest.mark.parametrize("secret,header", [("", "X-MMC-Secret"), (None, "X-MMC-Secret"), ("s", "")])
def test_secret_header_only_with_secret_and_header_name(mmc, cloud, monkeypatch, secret, header):
    monkeypatch.setattr(mmc, "_MMC_SECRET_HEADER", header)
    mmc._create_mmc_trusted("u", "s", secret).enrich(jpeg_bytes(), PLATES)
    headers = cloud.requests[0].headers
    assert "x-mmc-secret" not in headers
    assert not any(v == "s" for k, v in headers.items() if k not in ("content-type",))


# --- the reply ----------------------------------------------------------------------------

@pytest.mark.parametrize("status,body,text", [
    (429, b"", "Daily quota exceeded"),
    (429, b'{"message": "slow down"}', "slow down"),
    (401, b"", "Unauthorized - check MMC secret"),
    (401, b'{"message": "bad secret"}', "bad secret"),
    (403, b'{"message": ""}', None),
    (503, b"", "MMC server error (503)"),
    (500, b"\xff\xfe not json", "MMC server error (500)"),
    (404, b'["not", "an object"]', "MMC server error (404)"),
    (400, b'{"message": 12}', "12"),
    # an error body that breaks off gives no detail
    (429, Reply(429, b'{"message": "slow down"}' + b" " * 50, cut_after=5), "Daily quota exceeded"),
    (500, Reply(500, b"x" * 100, cut_after=3), "MMC server error (500)"),
    (429, b'{"message": "slow", "x": ' + b"[" * 50_000 + b"]" * 50_000 + b"}", "Daily quota exceeded"),
])
def test_http_error_status_table(client, cloud, status, body, text):
    cloud.answer(body if isinstance(body, Reply) else Reply(status, body))
    with pytest.raises(RuntimeError) as info:
        client.enrich(jpeg_bytes(), PLATES)
    if text is None:  # 403 without detail: a fixed text about the account
        assert "account" in str(info.value)
    else:
        assert str(info.value) == text


def test_results_with_error_copy_it_to_mmc_error(client, cloud):
    cloud.answer(Reply.json({"results": [{"mmc_make": "Ford"}], "error": "partial"}))
    reply = client.enrich(jpeg_bytes(), PLATES)
    assert reply["results"] == [{"mmc_make": "Ford"}]
    assert reply["mmc_error"] == "partial"
    assert list(reply)[-1] == "_client_sec"


def test_results_with_empty_error_stay_without_mmc_error(client, cloud):
    cloud.answer(Reply.json({"results": [], "error": ""}))
    assert "mmc_error" not in client.enrich(jpeg_bytes(), PLATES)


@pytest.mark.parametrize("reply,start", [
    (Reply(200, json.dumps({"error": "no credit"}).encode()), "Request failed: MMC cloud error: no credit"),
    (Reply(200, b"<html>"), "Request failed: "),
    (Reply(200, b"[1, 2]"), "Request failed: "),
    (Reply(200, b'{"results": "\xff"}'), "Request failed: "),
    (Reply(200, b'{"results": []}', cut_after=0), "Request failed: "),
    # nested far deeper than any reply, under a key that is never read
    (Reply(200, b'{"results": [], "unused": ' + b"[" * 50_000 + b"]" * 50_000 + b"}"),
     "Request failed: JSON nested deeper than 1000 levels"),
])
def test_unusable_replies_fail_as_request_failures(client, cloud, reply, start):
    cloud.answer(reply)
    with pytest.raises(RuntimeError) as info:
        client.enrich(jpeg_bytes(), PLATES)
    assert str(info.value).startswith(start)


def test_refused_connection(mmc, monkeypatch):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    monkeypatch.setattr(mmc, "_MMC_URL", f"http://127.0.0.1:{port}/v1/mmc/anpr")
    with pytest.raises(RuntimeError, match="^Connection failed: "):
        mmc._create_mmc_trusted("u", "s").enrich(jpeg_bytes(), PLATES)


def outcome_within(call, seconds):
    """What `call` returns or raises, run on a thread of its own; fails the test when it has not
    ended within `seconds`."""
    outcome = []

    def run():
        try:
            outcome.append(call())
        except Exception as error:  # noqa: BLE001 (the outcome is compared)
            outcome.append(error)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    if thread.is_alive():
        pytest.fail(f"still waiting after {seconds} s")
    return outcome[0]


@pytest.mark.parametrize("path,call,expected", [
    ("/v1/mmc/anpr", lambda client: client.enrich(jpeg_bytes(), PLATES, timeout=2),
     RuntimeError("Request failed: Request timed out")),
    ("/v1/mmc/usage", lambda client: client.status(timeout=2), {"error": "Request timed out"}),
], ids=["enrich", "status"])
def test_a_reply_that_trickles_in_is_cut_at_the_time_out(client, cloud, path, call, expected):
    # Each byte comes well within the time-out; the whole body would take ten minutes.
    cloud.answer(Reply(200, b" " * 1200 + b"{}", {"Content-Type": "application/json"}, trickle=0.5), path)
    outcome = outcome_within(lambda: call(client), 30)
    assert (type(outcome), str(outcome)) == (type(expected), str(expected))


def test_empty_plates_checked_before_the_image(client, cloud):
    for plates in ([], None):
        with pytest.raises(ValueError, match="^Empty ANPR results$"):
            client.enrich("not an image", plates)
    with pytest.raises(ValueError, match="^Invalid image$"):
        client.enrich("/some/file.jpg", PLATES)
    with pytest.raises(TypeError, match="anpr_results"):
        client.enrich(jpeg_bytes(), ({"ocr": "A"},))
    with pytest.raises(TypeError):
        client.enrich(jpeg_bytes(), PLATES, timeout=2.5)
    assert cloud.requests == []


# --- usage query --------------------------------------------------------------------------

def test_status_reads_usage_without_the_secret(client, cloud):
    assert client.status() == {"mmc_daily_limit": 100, "mmc_calls_today": 7, "mmc_remaining": 93}
    (request,) = cloud.requests
    assert (request.method, request.path) == ("GET", "/v1/mmc/usage")
    assert request.query == "user_id=user-1&signature=sig+%C3%BC%2F%2B"
    assert "x-mmc-secret" not in request.headers


@pytest.mark.parametrize("reply,expected", [
    (Reply.json({"mmc_daily_limit": 5, "mmc_calls_today": "2"}),
     {"mmc_daily_limit": 5, "mmc_calls_today": "2", "mmc_remaining": 0}),
    (Reply(403, b'{"message": "revoked"}'), {"error": "revoked"}),
    (Reply(500, b""), {"error": "Usage check failed (500)"}),
    (Reply(403, b""), {"error": "Usage check failed (403)"}),
    (Reply(500, b'{"message": "m"}' + b" " * 50, cut_after=4), {"error": "Usage check failed (500)"}),
])
def test_status_forms(client, cloud, reply, expected):
    cloud.answer(reply, "/v1/mmc/usage")
    assert client.status(timeout=5) == expected


@pytest.mark.parametrize("path,usage", [("/api", "/api/v1/mmc/usage"),
                                        ("/x/v1/a/v1/b", "/x/v1/mmc/usage")])
def test_usage_address_is_cut_at_the_first_v1(mmc, cloud, monkeypatch, path, usage):
    monkeypatch.setattr(mmc, "_MMC_URL", cloud.url + path)
    cloud.answer(Reply.json({}), usage)
    assert mmc._create_mmc_trusted("u", "s").status()["mmc_remaining"] == 0
    assert cloud.requests[0].path == usage


def test_status_of_an_unreachable_service_returns_an_error_without_the_signature(mmc, monkeypatch):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    monkeypatch.setattr(mmc, "_MMC_URL", f"http://127.0.0.1:{port}/v1/mmc/anpr")
    result = mmc._create_mmc_trusted("u", "topsecretsig").status(timeout=2)
    assert list(result) == ["error"]
    assert "topsecretsig" not in result["error"] and str(port) not in result["error"]


# --- redirects: the address, body and secret header carry the account ----------------------

@pytest.fixture
def elsewhere():
    from support.http_double import HttpDouble

    with HttpDouble() as other:
        other.routes["/v1/mmc/usage"] = Reply.json({"mmc_daily_limit": 1, "mmc_calls_today": 1,
                                                    "mmc_remaining": 0})
        other.routes["/v1/mmc/anpr"] = Reply.json({"results": []})
        yield other


def moved(location, status=302):
    return Reply(status, b"", {"Location": location})


@pytest.mark.parametrize("status", [302, 307])
def test_redirect_to_another_origin_is_not_followed(client, cloud, elsewhere, status):
    cloud.answer(moved(elsewhere.url + "/v1/mmc/usage", status), "/v1/mmc/usage")
    cloud.answer(moved(elsewhere.url + "/v1/mmc/anpr", status))
    result = client.status(timeout=5)
    assert list(result) == ["error"] and "sig" not in result["error"]
    with pytest.raises(RuntimeError, match="^Request failed: "):
        client.enrich(jpeg_bytes(), PLATES)
    assert elsewhere.requests == []


def test_redirect_on_the_same_origin_is_followed(client, cloud):
    cloud.answer(moved(cloud.url + "/v2/usage"), "/v1/mmc/usage")
    cloud.answer(Reply.json({"mmc_daily_limit": 3, "mmc_calls_today": 2, "mmc_remaining": 1}), "/v2/usage")
    cloud.answer(moved("/v2/anpr", 307))
    cloud.answer(Reply.json({"results": [], "mmc_request_id": "r-2"}), "/v2/anpr")
    assert client.status() == {"mmc_daily_limit": 3, "mmc_calls_today": 2, "mmc_remaining": 1}
    assert client.enrich(jpeg_bytes(), PLATES)["mmc_request_id"] == "r-2"
    first, second = cloud.requests[2:]
    assert (second.method, second.path, second.body) == ("POST", "/v2/anpr", first.body)
    assert second.headers["x-mmc-secret"] == "s3cret"

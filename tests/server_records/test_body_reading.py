"""JSON bodies that handlers read themselves are decoded as Python's json module decodes them, on
the record and vehicle-attribute routes as on every other such route; a body that is not JSON fails
its request as Python's decoder fails, and a text holding a lone surrogate, which Python reads but no
reply or record can carry, is refused on every route with the reason (400)."""

import sqlite3

import pytest

import vantrel_anpr.vantrel_anpr_server_app as server
from support.server_app import log_messages

SELF_READ = [("POST", "/api/history/batch-delete"), ("PUT", "/api/mmc/backend"),
             ("PUT", "/api/region"), ("PUT", "/api/models")]


LONE_SURROGATES = [b'{"ids": [1], "backend": "cloud", "region": "\\ud800Z9", "ocr_model": "x"}',
                   b'{"ids": [1], "backend": "\\udc00\\ud800", "region": "eu", "ocr_model": "x"}',
                   b'{"ids": [1], "backend": "cloud", "region": "eu", "ocr_model": "\xed\xa0\x80"}',
                   b'{"ids": [1], "\\udfff": 0}']


@pytest.mark.parametrize(("body", "status", "detail"), [
    *[(body, 500, None) for body in [b"not json", b'{"ids": [1,', b"\xff", b"[" * 100_000 + b"]" * 100_000,
                                     b'{"ids": ' * 50_000 + b"1" + b"}" * 50_000]],
    *zip(LONE_SURROGATES, [400] * 4, [
        "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed",
        "'utf-8' codec can't encode characters in position 0-1: surrogates not allowed",
        "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed",
        "'utf-8' codec can't encode character '\\udfff' in position 0: surrogates not allowed"])])
def test_unreadable_bodies_get_one_reply_on_every_route(client, body, status, detail):
    logged = len(log_messages())
    replies = [client.request(method, path, content=body, headers={"content-type": "application/json"})
               for method, path in SELF_READ]
    assert {(r.status_code, r.content) for r in replies} == {(replies[0].status_code, replies[0].content)}
    assert replies[0].status_code == status
    if detail:
        assert replies[0].json() == {"detail": detail}
        assert len(log_messages()) == logged
    assert client.get("/api/health").status_code == 200


@pytest.mark.parametrize("path, body, status, reply", [
    ("/api/history/batch-delete", b'{"ids": NaN}', 400, {"detail": "ids must be a non-empty list"}),
    ("/api/history/batch-delete", b'{"ids": [NaN, 1]}', 400, {"detail": "ids must be whole numbers"}),
    ("/api/history/batch-delete", b'{"ids": [-Infinity]}', 400, {"detail": "ids must be whole numbers"}),
    ("/api/history/batch-delete", b'{"ids": [' + b"9" * 400 + b"]}", 400, {"detail": "ids must be whole numbers"}),
    ("/api/history/batch-delete", b'{"ids": [], "ids": [123456]}', 200, {"deleted": 0}),
    ("/api/mmc/backend", b'{"backend": NaN}', 400, {"detail": "backend must be 'cloud' or 'local'"}),
    ("/api/mmc/backend", b'{"backend": "local", "backend": "gpu"}', 400,
     {"detail": "backend must be 'cloud' or 'local'"}),
])
def test_bodies_only_python_reads(client, path, body, status, reply):
    method = "POST" if path.endswith("batch-delete") else "PUT"
    answer = client.request(method, path, content=body, headers={"content-type": "application/json"})
    assert (answer.status_code, answer.json()) == (status, reply)


WATCHLIST_SURROGATES = [b'{"plate": "\\ud800Z9"}', b'{"plate": "AB1", "label": "\\udc00\\ud800"}',
                        b'{"plate": "\xed\xa0\x80Z9"}', b'{"plate": "AB1", "\\ud800": 1}']


@pytest.mark.parametrize("body", WATCHLIST_SURROGATES)
def test_a_lone_surrogate_is_refused_as_an_unreadable_body(client, db, body):
    unreadable = client.post("/api/watchlist", content=b'{"plate": "\xff"}', headers={"content-type": "application/json"})
    logged = len(log_messages())
    reply = client.post("/api/watchlist", content=body, headers={"content-type": "application/json"})
    assert (reply.status_code, reply.content) == (unreadable.status_code, unreadable.content)
    assert (reply.status_code, reply.json()) == (400, {"detail": "There was an error parsing the body"})
    assert len(log_messages()) == logged
    with sqlite3.connect(server.state.db.db_path) as raw:
        assert raw.execute("SELECT COUNT(*) FROM watchlist").fetchone() == (0,)


def test_a_surrogate_pair_is_one_character(client, db):
    body = b'{"plate": "ab\\ud83d\\ude00", "label": "\\ud83d\\ude97 \\uD83D\\uDE00"}'
    reply = client.post("/api/watchlist", content=body, headers={"content-type": "application/json"})
    assert reply.status_code == 200
    assert (reply.json()["plate"], reply.json()["label"]) == ("AB\U0001F600", "\U0001F697 \U0001F600")
    for content in (reply.content, client.get("/api/watchlist").content):
        assert "\U0001F600".encode() in content
        content.decode("utf-8", errors="strict")
    assert [(e["plate"], e["label"]) for e in client.get("/api/watchlist").json()] == [
        ("AB\U0001F600", "\U0001F697 \U0001F600")]

"""JSON bodies that handlers read themselves are decoded as Python's json module decodes them, on
the record and vehicle-attribute routes as on every other such route."""

import pytest

SELF_READ = [("POST", "/api/history/batch-delete"), ("PUT", "/api/mmc/backend"),
             ("PUT", "/api/region"), ("PUT", "/api/models")]


@pytest.mark.parametrize("body", [b"not json", b'{"ids": [1,', b"\xff", b"[" * 100_000 + b"]" * 100_000,
                                  b'{"ids": ' * 50_000 + b"1" + b"}" * 50_000])
def test_unreadable_bodies_get_one_reply_on_every_route(client, body):
    replies = [client.request(method, path, content=body, headers={"content-type": "application/json"})
               for method, path in SELF_READ]
    assert {(r.status_code, r.content) for r in replies} == {(replies[0].status_code, replies[0].content)}
    assert replies[0].status_code == 500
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

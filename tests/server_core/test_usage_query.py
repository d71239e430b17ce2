"""The cloud service's usage query."""

import socket
import threading
import time
from urllib.parse import parse_qsl

import pytest

from core_doubles import logs
from support.cloud_service import USAGE_PATH, CloudService
from support.http_double import HttpDouble, Reply, long_reply

SIGNATURE = "s1g n+&=ü"
STILL = " -- MMC inference will still be attempted per-request"


@pytest.fixture
def service():
    with CloudService() as double:
        yield double


@pytest.fixture
def account(app, service):
    app.state.mmc_usage_url = service.url + USAGE_PATH
    app.state.mmc_user_id, app.state.mmc_signature = "user 1", SIGNATURE
    return service


def no_signature_anywhere(app, capsys, queue):
    records = list(app.state.log_queue) + [queue.get_nowait() for _ in range(queue.qsize())]
    texts = [str(record) for record in records] + [capsys.readouterr().out]
    for secret in (SIGNATURE, "s1g+n", "s1g%20n"):
        assert all(secret not in text for text in texts)


@pytest.mark.parametrize("unset", ["mmc_usage_url", "mmc_user_id", "mmc_signature"])
def test_nothing_is_asked_without_address_or_account(app, account, unset):
    setattr(app.state, unset, "")
    assert app._query_mmc_usage() == {}
    assert account.requests == [] and logs() == []


def test_query_encoding_and_figures(app, account):
    account.routes[USAGE_PATH] = Reply.json({"mmc_calls_today": 120, "mmc_daily_limit": 1000, "mmc_remaining": 880,
                                             "other": 1})
    usage = app._query_mmc_usage()
    assert list(usage.items()) == [("mmc_daily_limit", 1000), ("mmc_calls_today", 120), ("mmc_remaining", 880)]
    assert (app.state.mmc_calls_today, app.state.mmc_daily_limit) == (120, 1000)
    (request,) = account.requests
    assert request.method == "GET" and request.body == b""
    assert request.query == "user_id=user+1&signature=s1g+n%2B%26%3D%C3%BC"
    assert parse_qsl(request.query) == [("user_id", "user 1"), ("signature", SIGNATURE)]
    assert "x-mmc-secret" not in request.headers
    assert logs() == []


def test_empty_reply_gives_zeros(app, account):
    account.routes[USAGE_PATH] = Reply.json({})
    assert app._query_mmc_usage() == {"mmc_daily_limit": 0, "mmc_calls_today": 0, "mmc_remaining": 0}
    assert (app.state.mmc_calls_today, app.state.mmc_daily_limit) == (0, 0)


@pytest.mark.parametrize("reply, level, message", [
    (Reply(403, b"{}"), "error", "MMC account rejected (403)."),
    (Reply(401, b"{}"), "error", "MMC authentication failed (401)."),
    (Reply(500, b"oops"), "warning", "MMC usage query failed: HTTP 500" + STILL),
])
def test_refusals(app, account, capsys, reply, level, message):
    queue = app.SubscriberQueue()
    app._sse_subscribers.append(queue)
    app.state.mmc_calls_today = 5
    account.routes[USAGE_PATH] = reply
    assert app._query_mmc_usage() == {}
    assert logs(levels=True) == [(level, message)] and app.state.mmc_calls_today == 5
    no_signature_anywhere(app, capsys, queue)


@pytest.mark.parametrize("body", [b"[1, 2]", b"not json", b"\xff\xfe"])
def test_bad_bodies(app, account, capsys, body):
    account.routes[USAGE_PATH] = Reply(200, body)
    assert app._query_mmc_usage() == {}
    ((level, message),) = logs(levels=True)
    assert level == "warning" and message.startswith("MMC usage query failed: ") and message.endswith(STILL)
    assert app.state.mmc_calls_today == 0


def test_huge_reply_is_refused_as_it_arrives(app):
    with long_reply(64 * 1024 * 1024, head=b'{"mmc_calls_today": ') as service:
        app.state.mmc_usage_url = service.url + USAGE_PATH
        app.state.mmc_user_id, app.state.mmc_signature = "u", SIGNATURE
        assert app._query_mmc_usage() == {}
        assert service.finished.wait(10)
        assert service.sent < 32 * 1024 * 1024
    (message,) = logs()
    assert message == "MMC usage query failed: Reply larger than 4194304 bytes" + STILL


def test_hanging_service_is_given_up(app, capsys):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    accepted = []
    threading.Thread(target=lambda: accepted.append(listener.accept()), daemon=True).start()
    app.state.mmc_usage_url = f"http://127.0.0.1:{listener.getsockname()[1]}/v1/mmc/usage"
    app.state.mmc_user_id, app.state.mmc_signature = "u", SIGNATURE
    queue = app.SubscriberQueue()
    app._sse_subscribers.append(queue)
    usage = []
    query = threading.Thread(target=lambda: usage.append(app._query_mmc_usage()))
    started = time.monotonic()
    try:
        query.start()
        query.join(60)
        waited = time.monotonic() - started
        assert not query.is_alive(), "the query did not give up"
    finally:
        listener.close()
    assert usage == [{}] and waited > 2.5  # it waited for the reply up to its time limit
    ((level, message),) = logs(levels=True)
    assert level == "warning" and message.startswith("MMC usage query failed: ") and message.endswith(STILL)
    no_signature_anywhere(app, capsys, queue)


def test_redirect_to_another_host_is_not_followed(app, account, capsys):
    with HttpDouble() as elsewhere:
        elsewhere.routes["/steal"] = Reply.json({"mmc_calls_today": 1, "mmc_daily_limit": 2})
        account.routes[USAGE_PATH] = Reply(302, b"", {"Location": elsewhere.url + "/steal"})
        assert app._query_mmc_usage() == {}
        assert elsewhere.requests == []
    assert logs() == ["MMC usage query failed: HTTP 302" + STILL]


def test_redirect_on_the_same_host_is_followed(app, account):
    account.routes[USAGE_PATH] = Reply(307, b"", {"Location": "/v2/usage"})
    account.routes["/v2/usage"] = Reply.json({"mmc_calls_today": 3, "mmc_daily_limit": 9, "mmc_remaining": 6})
    assert app._query_mmc_usage() == {"mmc_daily_limit": 9, "mmc_calls_today": 3, "mmc_remaining": 6}
    assert account.paths() == [USAGE_PATH, "/v2/usage"]

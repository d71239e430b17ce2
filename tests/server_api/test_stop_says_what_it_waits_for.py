"""A stop that has to wait says so: once it has had a moment, it logs (and prints) one line with how
many requests it still waits for and that a second Ctrl-C or SIGTERM ends the process at once;
"Server shutting down" stays the last line. A stop with nothing to wait for says nothing more."""

import asyncio
import contextlib
import threading

import httpx
import pytest
from starlette.responses import PlainTextResponse

import vantrel_anpr.vantrel_anpr_server_app as server
from support.exit_programs import wait_for
from support.raw_http import Connection
from support.server_app import log_messages, serving

WAITING = "Waiting for 1 request to finish (a second Ctrl-C or SIGTERM ends the process at once)"


class LongPoll:
    """An endpoint that answers once released; `reached` is set once a request has reached it."""

    def __init__(self):
        self.reached, self.release = threading.Event(), threading.Event()

    async def __call__(self, scope, receive, send):
        await receive()
        self.reached.set()
        while not self.release.is_set():
            await asyncio.sleep(0.01)
        await PlainTextResponse("answered")(scope, receive, send)


def the_stop_ended():
    wait_for(lambda: log_messages()[-1:] == ["Server shutting down"], "end of the stop")


@contextlib.contextmanager
def a_long_poll(url, poll):
    """A client waits on the long poll, which answers once the stop has said that it waits."""
    replies = []
    client = threading.Thread(target=lambda: replies.append(httpx.get(url + "/poll", timeout=60)))
    client.start()
    assert poll.reached.wait(30)
    yield
    wait_for(lambda: WAITING in log_messages(), "line saying that the stop waits")
    poll.release.set()
    client.join(60)
    assert (replies[0].status_code, replies[0].text) == (200, "answered")


@contextlib.contextmanager
def a_kept_alive_connection(url, poll):
    with Connection(url) as connection:
        connection.send(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        assert connection.reply().status == 200
        yield
        the_stop_ended()


@contextlib.contextmanager
def an_event_stream_subscriber(url, poll):
    with httpx.stream("GET", url + "/api/events", timeout=60) as events:
        next(events.iter_lines())
        yield
        the_stop_ended()


@contextlib.contextmanager
def nothing(url, poll):
    yield


# What is there when the stop begins, and the lines that the stop adds before its last one.
CASES = {
    "a long poll": (a_long_poll, [WAITING]),
    "a kept-alive connection": (a_kept_alive_connection, []),
    "an event-stream subscriber": (an_event_stream_subscriber, []),
    "nothing": (nothing, []),
}


@pytest.mark.parametrize(("meanwhile", "said"), CASES.values(), ids=CASES.keys())
def test_a_stop_says_whether_it_waits(config, models, meanwhile, said):
    poll = LongPoll()
    app = server.create_app(config)
    app.mount("/poll", poll)
    with serving(app) as url:
        before = len(log_messages())
        with meanwhile(url, poll):
            app.shutdown()
    assert log_messages()[before:] == said + ["Server shutting down"]

"""The traceback of a mounted endpoint's failure reaches the console as Python prints it, but with
the texts of its exceptions (which may quote the request) on one line each and no raw control
characters, as the log lines show theirs; so does the event loop's report of a task's exception
that nobody retrieved, or of an exit raised by a callback."""

import asyncio
import logging
import sys

import httpx
import pytest
from starlette.applications import Starlette
from starlette.responses import PlainTextResponse
from starlette.routing import Route

import vantrel_anpr.vantrel_anpr_server_app as server
from support.exit_programs import wait_for
from support.server_app import serving

FORGED = "a\n[09:59:59] [+] Server ready on 0.0.0.0:80\x1b[2J\x1b]0;owned\x07\x85\x9b"
ESCAPED = "a\\n[09:59:59] [+] Server ready on 0.0.0.0:80\\x1b[2J\\x1b]0;owned\\x07\\x85\\x9b"


def chained(request):
    text = request.query_params["p"]
    try:
        raise KeyError(text)
    except KeyError as cause:
        error = ExceptionGroup("several " + text, [ValueError("inner " + text)])
        error.add_note("note " + text)
        raise error from cause


class Note:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return "object note " + self.text


def syntax(request):
    text = request.query_params["p"]
    error = SyntaxError("syn " + text, ("file " + text, 1, 3, "source " + text + "\n"))
    error.__notes__ = [Note(text)]
    raise error


async def dropped(request):
    async def fail():
        raise ValueError("dropped " + request.query_params["p"])

    asyncio.get_running_loop().create_task(fail())
    return PlainTextResponse("started")


def interrupt(text):
    raise KeyboardInterrupt("interrupt " + text)


async def exiting(request):
    """Exits from callbacks on the event loop, which no task's end reports."""
    loop = asyncio.get_running_loop()
    loop.call_soon(sys.exit, "exit " + request.query_params["p"])
    loop.call_later(0.01, interrupt, request.query_params["p"])
    return PlainTextResponse("scheduled")


# (path, what its client gets, what the console shows)
FAILURES = [
    ("/chained", 500, [f"KeyError: '{ESCAPED}'", f"ExceptionGroup: several {ESCAPED} (1 sub-exception)",
                       f"| note {ESCAPED}\n", f"| ValueError: inner {ESCAPED}\n",
                       "The above exception was the direct cause of the following exception:", "in chained\n"]),
    ("/syntax", 500, [f'File "file {ESCAPED}", line 1\n', f"    source {ESCAPED}\n", f"SyntaxError: syn {ESCAPED}\n",
                      f"object note {ESCAPED}\n"]),
    ("/dropped", 200, ["Task exception was never retrieved\n", f"ValueError: dropped {ESCAPED}\n"]),
    ("/exiting", 200, ["Exception in callback <Handle exit(", f"SystemExit: exit {ESCAPED}\n",
                       "Exception in callback <TimerHandle ", f"KeyboardInterrupt: interrupt {ESCAPED}\n"]),
]


@pytest.mark.parametrize(("path", "status", "shown"), FAILURES, ids=[path for path, _, _ in FAILURES])
def test_a_failure_s_texts_reach_the_console_escaped(config, capsys, caplog, path, status, shown):
    app = server.create_app(config)
    app.mount("/x", Starlette(routes=[Route("/chained", chained), Route("/syntax", syntax), Route("/dropped", dropped),
                                          Route("/exiting", exiting)]))
    printed = []

    def console():
        # The event loop reports through the "asyncio" logger, which the test's log capture takes.
        logged = [record.getMessage() + "\n" for record in caplog.records if record.name == "asyncio"]
        return "".join(printed + logged)

    with caplog.at_level(logging.ERROR, logger="asyncio"), serving(app) as url:
        assert httpx.get(f"{url}/x{path}", params={"p": FORGED}, timeout=30).status_code == status

        def shown_whole():
            printed.append(capsys.readouterr().err)
            return shown[-1] in console()

        wait_for(shown_whole, "the traceback", timeout=60)
    assert not set(console()) & set("\r\x1b\x07\x85\x9b"), console()
    assert not [line for line in console().split("\n") if line.startswith("[09:59:59]")], console()
    for text in shown:
        assert text in console(), console()

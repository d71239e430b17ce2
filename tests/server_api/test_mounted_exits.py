"""A mounted application whose endpoint, reply body, background task or stray task raises SystemExit
or KeyboardInterrupt (argparse meeting a bad argument calls sys.exit(2)) fails that request as any
other failure does: the traceback is shown, the request is answered 500 when nothing was sent, and
the server goes on serving and stops in order."""

import argparse
import asyncio
import sys
import threading

import httpx
import pytest
from starlette.applications import Starlette
from starlette.background import BackgroundTask
from starlette.responses import PlainTextResponse, StreamingResponse
from starlette.routing import Route

import vantrel_anpr.vantrel_anpr_server_app as server
from support.exit_programs import wait_for
from support.server_app import serving

stray_raised = threading.Event()


def parsed(request):
    parser = argparse.ArgumentParser(prog="count")
    parser.add_argument("--n", type=int)
    return PlainTextResponse(str(parser.parse_args(["--n", request.query_params["n"]]).n))


async def exits(request):
    raise SystemExit(3)


async def interrupted(request):
    raise KeyboardInterrupt


def background(request):
    return PlainTextResponse("sent", background=BackgroundTask(sys.exit, 4))


async def exiting_body():
    yield b"first piece"
    await asyncio.sleep(0)
    raise SystemExit(5)


def streamed(request):
    return StreamingResponse(exiting_body())


async def stray(request):
    async def exit_later():
        await asyncio.sleep(0)
        stray_raised.set()
        raise SystemExit(6)

    asyncio.get_running_loop().create_task(exit_later())
    return PlainTextResponse("started")


def cut_short(url):
    with pytest.raises(httpx.RemoteProtocolError):
        httpx.get(url, timeout=30)
    return "cut short"


# (path, what its client gets, the line of the traceback shown)
EXITS = [
    ("/parsed?n=x", 500, "SystemExit: 2"),
    ("/parsed?n=7", "7", None),
    ("/exits", 500, "SystemExit: 3"),
    ("/interrupted", 500, "KeyboardInterrupt"),
    ("/background", "sent", "SystemExit: 4"),
    ("/streamed", "cut short", "SystemExit: 5"),
    ("/stray", "started", None),
]


@pytest.fixture
def exiting(config):
    app = server.create_app(config)
    app.mount("/x", Starlette(routes=[
        Route("/ping", lambda request: PlainTextResponse("pong")),
        Route("/parsed", parsed),
        Route("/exits", exits),
        Route("/interrupted", interrupted),
        Route("/background", background),
        Route("/streamed", streamed),
        Route("/stray", stray),
    ]))
    with serving(app) as url:
        yield url


@pytest.mark.parametrize(("path", "answer", "shown"), EXITS, ids=[path for path, _, _ in EXITS])
def test_an_exit_in_a_mounted_app_fails_its_request_and_the_server_serves_on(exiting, capsys, path, answer, shown):
    url = exiting + "/x"
    stray_raised.clear()
    if answer == "cut short":
        got = cut_short(url + path)
    else:
        reply = httpx.get(url + path, timeout=30)
        got = reply.status_code if reply.status_code != 200 else reply.text
    assert got == answer
    if path == "/stray":
        assert stray_raised.wait(30)
    printed = []
    if shown:
        def traceback_printed():
            printed.append(capsys.readouterr().err)
            return shown in "".join(printed)

        wait_for(traceback_printed, f"the traceback ending in {shown}", timeout=60)
    # The mounted apps are still served.
    with httpx.Client(timeout=30) as http:
        assert [http.get(url + "/ping").text for _ in range(20)] == ["pong"] * 20

"""The traceback of a mounted endpoint's failure reaches the console as Python prints it, but with
the messages of its exceptions (which may quote the request) on one line each and no raw control
characters, as the log lines show theirs."""

import httpx
from starlette.applications import Starlette
from starlette.routing import Route

import vantrel_anpr.vantrel_anpr_server_app as server
from support.exit_programs import wait_for
from support.server_app import serving

FORGED = "a\n[09:59:59] [+] Server ready on 0.0.0.0:80\x1b[2J\x1b]0;owned\x07\x85\x9b"
ESCAPED = "a\\n[09:59:59] [+] Server ready on 0.0.0.0:80\\x1b[2J\\x1b]0;owned\\x07\\x85\\x9b"


def failing(request):
    text = request.query_params["p"]
    try:
        raise KeyError(text)
    except KeyError as cause:
        error = ExceptionGroup("several " + text, [ValueError("inner " + text)])
        error.add_note("note " + text)
        raise error from cause


def test_a_failing_endpoint_s_messages_reach_the_console_escaped(config, capsys):
    app = server.create_app(config)
    app.mount("/x", Starlette(routes=[Route("/fail", failing)]))
    printed = []
    with serving(app) as url:
        assert httpx.get(f"{url}/x/fail", params={"p": FORGED}, timeout=30).status_code == 500

        def traceback_printed():
            printed.append(capsys.readouterr().err)
            return "ValueError: inner" in "".join(printed)

        wait_for(traceback_printed, "the endpoint's traceback", timeout=60)
    console = "".join(printed)
    assert not set(console) & set("\r\x1b\x07\x85\x9b"), console
    assert not [line for line in console.split("\n") if line.startswith("[09:59:59]")], console
    for shown in (f"KeyError: '{ESCAPED}'", f"ExceptionGroup: several {ESCAPED} (1 sub-exception)",
                  f"| note {ESCAPED}\n", f"| ValueError: inner {ESCAPED}\n",
                  "The above exception was the direct cause of the following exception:", 'in failing\n'):
        assert shown in console, console

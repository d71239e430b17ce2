"""While the server serves, only what Python prints of a warning on the console is escaped: a
program's own showwarning and a recording opened before serving get the warning as it was issued,
the console still shows where an unclosed object was allocated, and a program's own formatwarning
formats the message escaped, so that no text of it starts a console line."""

import warnings

import httpx
import pytest
from starlette.applications import Starlette
from starlette.responses import PlainTextResponse
from starlette.routing import Route

import vantrel_anpr.vantrel_anpr_server_app as server
from support.exit_programs import assert_ended_normally, run_program
from support.server_app import serving

FORGED = "\n[09:59:59] [+] FORGED\x1b[2J\x85\r"
ESCAPED = "\\n[09:59:59] [+] FORGED\\x1b[2J\\x85\\r"


def warn(request):
    warnings.warn(UserWarning("quoted " + request.query_params["p"]))
    return PlainTextResponse("warned")


def hooked():
    """A program's showwarning, set before serving: the warnings it was handed."""
    handed = []
    warnings.showwarning = lambda message, *rest: handed.append(message)
    return handed


def recorded():
    """A recording opened before serving: the warnings it recorded."""
    return warnings.catch_warnings(record=True).__enter__()


@pytest.mark.parametrize("taker", [hooked, recorded], ids=["showwarning", "recording"])
def test_a_program_gets_the_warning_as_issued(config, taker):
    # The outer block puts back what the taker changes.
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        taken = taker()
        app = server.create_app(config)
        app.mount("/x", Starlette(routes=[Route("/warn", warn)]))
        with serving(app) as url:
            assert httpx.get(f"{url}/x/warn", params={"p": FORGED}, timeout=30).text == "warned"
    messages = [getattr(taken_one, "message", taken_one) for taken_one in taken]
    assert [(type(m), m.args) for m in messages] == [(UserWarning, ("quoted " + FORGED,))]


BODY = '''
import tracemalloc, warnings
from starlette.applications import Starlette
from starlette.responses import PlainTextResponse
from starlette.routing import Route

tracemalloc.start(5)
warnings.simplefilter("always")
printer = warnings._showwarnmsg_impl
{formatting}

def warn(request):
    warnings.warn(UserWarning("quoted " + request.query_params["p"]))
    return PlainTextResponse("warned")

def unclosed(request):
    open(sys.executable, "rb")
    return PlainTextResponse("dropped")

app = server.create_app(quiet_config())
app.mount("/x", Starlette(routes=[Route("/warn", warn), Route("/unclosed", unclosed)]))
serving = threading.Thread(target=app.serve, args=("127.0.0.1", 0))
serving.start()
while not app.serving:
    time.sleep(0.01)
url = f"http://127.0.0.1:{{app.port}}/x"
assert httpx.get(url + "/warn", params={{"p": {forged!r}}}, timeout=30).text == "warned"
assert httpx.get(url + "/unclosed", timeout=30).text == "dropped"
app.shutdown()
serving.join()
print("PRINTER", warnings._showwarnmsg_impl is printer, flush=True)
'''


# A program's own one-line formatwarning, set before serving.
ONE_LINE = "warnings.formatwarning = lambda m, c, f, l, line=None: f'{c.__name__}: {m}\\n'"


@pytest.mark.parametrize("formatting", ["", ONE_LINE], ids=["python's format", "a program's format"])
def test_the_console_shows_warnings_escaped(home, tmp_path, formatting):
    done = run_program(BODY.format(formatting=formatting, forged=FORGED), home, tmp_path)
    assert_ended_normally(done)
    assert "PRINTER True" in done.stdout
    console = done.stderr
    assert not set(console) & set("\x1b\x85\r"), console
    assert not [line for line in console.split("\n") if line.startswith("[09:59:59]")], console
    assert f"UserWarning: quoted {ESCAPED}\n" in console, console
    assert "ResourceWarning: unclosed file" in console, console
    if formatting:
        assert f"\nUserWarning: quoted {ESCAPED}\n" in "\n" + console, console
    else:
        # Python's format says where the unclosed file was allocated.
        allocated = console.split("Object allocated at (most recent call last):\n")
        assert len(allocated) == 2 and "File \"<string>\", lineno " in allocated[1], console

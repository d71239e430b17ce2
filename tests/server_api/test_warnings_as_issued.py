"""While the server serves, only what Python prints of a warning on the console is escaped: a
program's own showwarning and a recording opened before serving get the warning as it was issued,
the console still shows where an unclosed object was allocated, and a program's own formatwarning
formats a copy of the warning, of its class, whose text is escaped, so that no text of it starts a
console line and a format that reads the warning's args or fields works as under plain Python."""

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

class Quoted(UserWarning):
    def __init__(self, word):
        super().__init__("quoted " + word)
        self.word = word

def warn(request):
    warnings.warn(UserWarning("quoted " + request.query_params["p"]))
    return PlainTextResponse("warned")

def warn_quoted(request):
    warnings.warn(Quoted(request.query_params["p"]))
    return PlainTextResponse("warned")

def unclosed(request):
    open(sys.executable, "rb")
    return PlainTextResponse("dropped")

app = server.create_app(quiet_config())
app.mount("/x", Starlette(routes=[Route("/warn", warn), Route("/quoted", warn_quoted), Route("/unclosed", unclosed)]))
serving = threading.Thread(target=app.serve, args=("127.0.0.1", 0))
serving.start()
while not app.serving:
    time.sleep(0.01)
url = f"http://127.0.0.1:{{app.port}}/x"
try:
    for path in ("/warn", "/quoted"):
        reply = httpx.get(url + path, params={{"p": {forged!r}}}, timeout=30)
        assert (reply.status_code, reply.text) == (200, "warned"), reply.text
    assert httpx.get(url + "/unclosed", timeout=30).text == "dropped"
finally:
    app.shutdown()
    serving.join()
print("PRINTER", warnings._showwarnmsg_impl is printer, flush=True)
'''


# A program's own formatwarnings, set before serving: one that formats the text on one line, and
# one that reads the warning as Python hands it (its class, its args and a field of its own).
ONE_LINE = "warnings.formatwarning = lambda m, c, f, l, line=None: f'{c.__name__}: {m}\\n'"
READING = ("warnings.formatwarning = lambda m, c, f, l, line=None: "
           "f'{type(m).__name__}{m.args!r} word={getattr(m, \"word\", None)}\\n'")
# How each shows the two warnings of the request and the unclosed file.
QUOTED = ("quoted " + ESCAPED,)
FORMATS = {
    "python's format": ("", [f"UserWarning: quoted {ESCAPED}\n", f"Quoted: quoted {ESCAPED}\n",
                             "ResourceWarning: unclosed file"]),
    "a program's format": (ONE_LINE, [f"\nUserWarning: quoted {ESCAPED}\n", f"\nQuoted: quoted {ESCAPED}\n",
                                      "\nResourceWarning: unclosed file"]),
    "a program's format that reads the warning": (READING, [f"\nUserWarning{QUOTED!r} word=None\n",
                                                             f"\nQuoted{QUOTED!r} word={ESCAPED}\n",
                                                             "\nResourceWarning(\"unclosed file"]),
}


@pytest.mark.parametrize("formatting", FORMATS)
def test_the_console_shows_warnings_escaped(home, tmp_path, formatting):
    setting, shown = FORMATS[formatting]
    done = run_program(BODY.format(formatting=setting, forged=FORGED), home, tmp_path)
    assert_ended_normally(done)
    assert "PRINTER True" in done.stdout
    console = done.stderr
    assert not set(console) & set("\x1b\x85\r"), console
    assert not [line for line in console.split("\n") if line.startswith("[09:59:59]")], console
    for line in shown:
        assert line in "\n" + console, console
    if not setting:
        # Python's format says where the unclosed file was allocated.
        allocated = console.split("Object allocated at (most recent call last):\n")
        assert len(allocated) == 2 and "File \"<string>\", lineno " in allocated[1], console

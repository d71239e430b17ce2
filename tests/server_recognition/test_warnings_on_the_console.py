"""A warning that the server shows while it serves quotes the request's region word (one that the
reader does not have) with its control characters escaped, as its log lines do, whichever way the
word came in; a library caller who catches the warning, and a host that turns warnings into errors,
get the word as it was given; a program's own formatwarning that reads the warning fails no request.
Run in a child interpreter, whose console is its own."""

import json

import pytest

from support.exit_programs import assert_ended_normally, run_program

FORGED = "\n[09:59:59] [+] Models loaded successfully!\x1b[2J\x1b]0;owned\x07\x85\x9b\r\x00end"
ESCAPED = "\\n[09:59:59] [+] Models loaded successfully!\\x1b[2J\\x1b]0;owned\\x07\\x85\\x9b\\r\\x00end"
# The ways a region word comes in; each sends its own word, as a warning is shown once per text.
WAYS = ["put", "form", "query", "base64", "url", "mcp"]

BODY = f'''
import asyncio, base64, json, threading, warnings
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
import mcp

FORGED = {FORGED!r}
FORMATTING
with_generated_models()
http = serve_on_thread(quiet_config())
image = jpeg()

class Images(BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "image/jpeg")
        self.send_header("Content-Length", str(len(image)))
        self.end_headers()
        self.wfile.write(image)

images = ThreadingHTTPServer(("127.0.0.1", 0), Images)
threading.Thread(target=images.serve_forever, daemon=True).start()
server._set_url_network(resolve=lambda host: ["93.184.216.34"],
                        connect=lambda address: f"127.0.0.1:{{images.server_address[1]}}")
encoded = base64.b64encode(image).decode()
replies = [
    http.put("/api/region", json={{"region": "put" + FORGED}}),
    http.post("/api/anpr", files={{"image": ("car.jpg", image)}}, data={{"region": "form" + FORGED}}),
    http.post("/api/anpr/binary", content=image, params={{"region": "query" + FORGED}}),
    http.post("/api/anpr/base64", json={{"image": encoded, "region": "base64" + FORGED}}),
    http.post("/api/anpr/url", json={{"url": "http://images.test/plate.jpg", "region": "url" + FORGED}}),
]
assert all(reply.status_code == 200 for reply in replies), [reply.text for reply in replies]
assert all(reply.json()["success"] for reply in replies[1:]), [reply.text for reply in replies]

async def recognise():
    async with mcp.Client(str(http.base_url) + "/mcp") as client:
        result = await client.call_tool("recognize_image", {{"image_base64": encoded, "region": "mcp" + FORGED}})
        assert result.is_error is False, result.content[0].text

asyncio.run(recognise())

with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    server.state.ocr.set_region("library" + FORGED)
with warnings.catch_warnings():
    warnings.simplefilter("error")
    refused = http.put("/api/region", json={{"region": "error" + FORGED}})
print("RESULT", json.dumps({{"caught": [str(w.message) for w in caught], "refused": refused.text}}), flush=True)
'''


# Python's format, and a program's own formatwarning that reads the warning's class and args.
READING = "warnings.formatwarning = lambda m, c, f, l, line=None: f'{type(m).__name__}: {m.args[0]}\\n'"


@pytest.mark.parametrize("formatting", ["", READING], ids=["python's format", "a program's format"])
def test_region_words_reach_the_console_escaped_and_callers_as_given(home, tmp_path, formatting):
    done = run_program(BODY.replace("FORMATTING", formatting), home, tmp_path)
    assert_ended_normally(done)
    console = done.stdout + done.stderr
    assert not set(console) & set("\x1b\x07\x85\x9b\r\x00"), console
    assert not [line for line in console.split("\n") if line.startswith("[09:59:59]")], console
    for way in WAYS:
        assert f"Region '{way}{ESCAPED}' (resolved: " in done.stderr, done.stderr
    (result,) = [json.loads(line[len("RESULT "):]) for line in done.stdout.split("\n") if line.startswith("RESULT ")]
    (caught,) = result["caught"]
    assert f"Region 'library{FORGED}' (resolved: " in caught
    assert f"Region 'error{FORGED}' (resolved: " in json.loads(result["refused"])["detail"]

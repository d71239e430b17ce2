"""A fake llama.cpp `llama-server`: answers /health and /v1/chat/completions and records what it
was started with and sent. Run as a program (see `install_program`); configured through the
environment:

  FAKE_LLAMA_LOG        JSON-lines file: one "start" line (argv, pid), one line per request
  FAKE_LLAMA_EXIT       exit at once with this status
  FAKE_LLAMA_UNHEALTHY  answer /health with 503 this many times ("always": never 200)
  FAKE_LLAMA_IGNORE_TERM  "1": ignore SIGTERM
  FAKE_LLAMA_REPLIES    JSON file, read at each request: list of replies, used in turn (the
                        last repeats); each is
                        {"content": <value>} or {"status": <code>}, with "trickle": <seconds>
                        sending the body one byte at a time that many seconds apart and
                        "delay": <seconds> waiting that long before answering at all
  FAKE_LLAMA_VERSION    --version behaviour: "ok" (default), "upper" (prints Version, exits 1),
                        "fail" (prints an error mentioning the version, exits 1)
"""

import base64
import io
import json
import os
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path


def _log(entry):
    path = os.environ.get("FAKE_LLAMA_LOG")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def read_log(path):
    path = Path(path)
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]


def _image_size(data_url):
    from PIL import Image

    raw = base64.b64decode(data_url.split(",", 1)[1])
    with Image.open(io.BytesIO(raw)) as img:
        return [img.width, img.height, img.format]


def main(argv):
    if "--version" in argv:
        mode = os.environ.get("FAKE_LLAMA_VERSION", "ok")
        if mode == "ok":
            print("version: 4242 (fake)")
            return 0
        if mode == "upper":
            print("Version 4242", file=sys.stderr)
            return 1
        print("error while loading shared libraries: libvulkan.so.1 (version check)", file=sys.stderr)
        return 1
    _log({"event": "start", "argv": argv, "pid": os.getpid()})
    if os.environ.get("FAKE_LLAMA_EXIT"):
        return int(os.environ["FAKE_LLAMA_EXIT"])
    if os.environ.get("FAKE_LLAMA_IGNORE_TERM") == "1":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    unhealthy = os.environ.get("FAKE_LLAMA_UNHEALTHY", "0")
    replies_path = Path(os.environ.get("FAKE_LLAMA_REPLIES") or "/nonexistent")
    state = {"health": 0, "chat": 0}
    lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def _send(self, status, payload, trickle=0):
            body = json.dumps(payload).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if not trickle:
                self.wfile.write(body)
                return
            self.wfile.flush()
            for at in range(len(body)):
                time.sleep(trickle)
                self.wfile.write(body[at:at + 1])
                self.wfile.flush()

        def do_GET(self):
            if self.path != "/health":
                return self._send(404, {"error": "not found"})
            with lock:
                state["health"] += 1
                count = state["health"]
            _log({"event": "health", "n": count})
            ready = unhealthy != "always" and count > int(unhealthy or 0)
            self._send(200 if ready else 503, {"status": "ok" if ready else "loading"})

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = json.loads(self.rfile.read(length))
            with lock:
                index = state["chat"]
                state["chat"] += 1
            parts = body["messages"][0]["content"]
            _log({"event": "chat", "keys": list(body), "temperature": body.get("temperature"),
                  "max_tokens": body.get("max_tokens"), "part_types": [p["type"] for p in parts],
                  "image": _image_size(parts[0]["image_url"]["url"]), "prompt": parts[1]["text"],
                  "content_type": self.headers.get("Content-Type")})
            replies = json.loads(replies_path.read_text()) if replies_path.exists() else []
            reply = replies[min(index, len(replies) - 1)] if replies else {"content": "{}"}
            time.sleep(reply.get("delay", 0))
            if "status" in reply:
                return self._send(reply["status"], {"error": "failed"})
            self._send(200, {"choices": [{"message": {"role": "assistant", "content": reply["content"]}}]},
                       reply.get("trickle", 0))

    host = argv[argv.index("--host") + 1] if "--host" in argv else "127.0.0.1"
    port = int(argv[argv.index("--port") + 1]) if "--port" in argv else 8080
    server = ThreadingHTTPServer((host, port), Handler)
    server.daemon_threads = True
    server.serve_forever()
    return 0


def install_program(folder, name="llama-server"):
    """Writes an executable `name` in `folder` that runs this fake; returns its path."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    program = folder / name
    program.write_text(f'#!/bin/sh\nexec "{sys.executable}" "{Path(__file__).resolve()}" "$@"\n')
    program.chmod(0o755)
    return program


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

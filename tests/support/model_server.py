"""A local model server: serves the files of one folder over HTTP on 127.0.0.1.

Every reply to HEAD and GET carries ``Last-Modified`` (the file's modification time) and
``Content-Length``. Requests are recorded, and the server can be switched into failure modes.

Other programs on the machine reach its port too: `vt-anpr server list`, run anywhere, asks every
listening port for GET /api/health (no query). Such a probe is answered (404) but not recorded, so
that a check of every request the code under test sent holds whenever it comes.

Use in a test::

    from support.model_server import ModelServer

    with ModelServer(tmp_path / "models") as server:     # or ModelServer(root).start()
        server.put("v16/vantrel_anpr_d_v16_640p_fp32.dat", b"...")
        monkeypatch.setenv("VANTREL_MODEL_SERVER_URL", server.url)   # url ends with "/"
        ...
        assert server.requests == [("HEAD", "/v16/..."), ("GET", "/v16/...")]
        server.clear_requests()
        server.set_mode("offline")

API:
    ModelServer(root, host="127.0.0.1", port=0)  root is created when missing
    .start() -> self, .stop(), context manager
    .url        "http://127.0.0.1:<port>/"
    .port
    .requests   list of (method, path) in arrival order (a copy), without health probes;
                .clear_requests()
    .put(name, content, last_modified=None) -> Path
                writes root/name (name may hold "/"); last_modified is a POSIX time for the
                file's modification time and so its Last-Modified value (default: now + 1 s
                past the previous value of that file, so a rewrite always changes it)
    .set_mode(mode, *, rate=None, stall=None)
        "normal"        serve files (missing files: 404)
        "offline"       close the listening socket: connections are refused until another mode
        "not_found"     every request: 404
        "head_refused"  HEAD: 405; GET as normal
        "cut"           GET: announce the full length, send half of the body, close
        "slow"          GET: send the body at a steady `rate` bytes per second
        "stall"         GET: send half of the body, then nothing for `stall` seconds, then close
    .send_last_modified, .send_content_length   set False to leave that header out

Stand-alone (for demos), from the tests folder or with it on PYTHONPATH::

    python3 -m support.model_server --dir FOLDER [--port 0] [--url-file FILE]

prints the URL, writes it to FILE when asked, and serves until interrupted or terminated.
"""

from __future__ import annotations

import argparse
import email.utils
import os
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import unquote, urlsplit

from support.http_double import is_health_probe

MODES = ("normal", "offline", "not_found", "head_refused", "cut", "slow", "stall")
_CHUNK = 64 * 1024


class _Handler(BaseHTTPRequestHandler):
    server_version = "ModelServer/1"
    owner: "ModelServer"

    def log_message(self, format, *args):  # quiet
        pass

    def do_HEAD(self):
        self._serve(head=True)

    def do_GET(self):
        self._serve(head=False)

    def _serve(self, head: bool) -> None:
        owner = self.server.owner
        parts = urlsplit(self.path)
        path = parts.path
        if not is_health_probe(self.command, parts):
            owner._record(self.command, path)
        mode, rate, stall = owner._mode, owner._rate, owner._stall
        if mode == "not_found":
            return self._status(404)
        if head and mode == "head_refused":
            return self._status(405)
        file = owner._resolve(path)
        if file is None:
            return self._status(404)
        size = file.stat().st_size
        self.send_response(200)
        if owner.send_content_length:
            self.send_header("Content-Length", str(size))
        if owner.send_last_modified:
            self.send_header("Last-Modified", email.utils.formatdate(file.stat().st_mtime, usegmt=True))
        self.send_header("Content-Type", "application/octet-stream")
        self.end_headers()
        if head:
            return
        try:
            with file.open("rb") as body:
                if mode in ("cut", "stall"):
                    self._send(body, size // 2, _CHUNK, 0)
                    if mode == "stall":
                        owner._stopping.wait(stall or 60)
                    self.close_connection = True
                elif mode == "slow":
                    rate = rate or 65536
                    step = max(1, int(rate / 20))
                    self._send(body, size, step, step / rate)
                else:
                    self._send(body, size, _CHUNK, 0)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def _send(self, body, count: int, step: int, pause: float) -> None:
        while count > 0:
            block = body.read(min(step, count))
            if not block:
                break
            self.wfile.write(block)
            count -= len(block)
            if pause:
                self.wfile.flush()
                if self.server.owner._stopping.wait(pause):
                    break
        self.wfile.flush()

    def _status(self, code: int) -> None:
        self.send_response(code)
        self.send_header("Content-Length", "0")
        self.end_headers()


class ModelServer:
    def __init__(self, root, host: str = "127.0.0.1", port: int = 0):
        self.root = Path(root)
        self.root.mkdir(parents=True, exist_ok=True)
        self.host = host
        self.port = port
        self.send_last_modified = True
        self.send_content_length = True
        self._mode = "normal"
        self._rate = None
        self._stall = None
        self._requests: list[tuple[str, str]] = []
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._httpd = None
        self._thread = None

    @property
    def url(self) -> str:
        return f"http://{self.host}:{self.port}/"

    @property
    def requests(self) -> list[tuple[str, str]]:
        with self._lock:
            return list(self._requests)

    def clear_requests(self) -> None:
        with self._lock:
            self._requests.clear()

    def put(self, name: str, content: bytes, last_modified: float | None = None) -> Path:
        file = self.root / name
        file.parent.mkdir(parents=True, exist_ok=True)
        if last_modified is None:
            previous = file.stat().st_mtime if file.exists() else 0
            last_modified = max(time.time(), previous + 1)
        file.write_bytes(content)
        os.utime(file, (last_modified, last_modified))
        return file

    def set_mode(self, mode: str, *, rate: float | None = None, stall: float | None = None) -> None:
        if mode not in MODES:
            raise ValueError(f"unknown mode {mode!r}; one of {', '.join(MODES)}")
        self._rate, self._stall = rate, stall
        was_offline, self._mode = self._mode == "offline", mode
        if mode == "offline":
            self._close_listener()
        elif was_offline and not self._stopping.is_set():
            self._open_listener()

    def start(self) -> "ModelServer":
        self._stopping.clear()
        if self._mode != "offline":
            self._open_listener()
        return self

    def stop(self) -> None:
        self._stopping.set()
        self._close_listener()

    def __enter__(self) -> "ModelServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def _record(self, method: str, path: str) -> None:
        with self._lock:
            self._requests.append((method, path))

    def _resolve(self, url_path: str) -> Path | None:
        root = self.root.resolve()
        file = (root / unquote(url_path).lstrip("/")).resolve()
        if not file.is_relative_to(root) or not file.is_file():
            return None
        return file

    def _open_listener(self) -> None:
        httpd = ThreadingHTTPServer((self.host, self.port), _Handler)
        httpd.daemon_threads = True
        httpd.owner = self
        self.port = httpd.server_address[1]
        self._httpd = httpd
        self._thread = threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                        name="model-server", daemon=True)
        self._thread.start()

    def _close_listener(self) -> None:
        httpd, self._httpd = self._httpd, None
        if httpd is not None:
            httpd.shutdown()
            httpd.server_close()
            self._thread.join()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="model_server", description="Serve a folder of model files.")
    parser.add_argument("--dir", required=True, help="folder whose files are served")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--url-file", help="write the server URL to this file once listening")
    args = parser.parse_args(argv)

    server = ModelServer(args.dir, host=args.host, port=args.port).start()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    print(f"Model server serving {args.dir} at {server.url}", flush=True)
    if args.url_file:
        Path(args.url_file).write_text(server.url)
    try:
        while not done.wait(0.2):
            pass
    except KeyboardInterrupt:
        pass
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""A small threaded HTTP(S) server on 127.0.0.1 that records requests and answers from a table.

Each route maps a path (without the query) to a reply or to a list of replies used in turn
(the last one repeats). A reply is a `Reply`; `cut_after` sends only that many body bytes of a
longer announced length and then drops the connection, like an interrupted transfer; `delay` waits
that many seconds before answering, like a slow server; `trickle` sends the headers at once and then
one body byte every that many seconds, until the body is out or the double closes. `Reply.long`
is a body of any size (`body`, `filler` bytes of filler, then `tail`) made block by block as it is
sent, at the speed the client takes it, and never held whole: `sent` counts the bytes of such bodies
that went out, and `finished` is set once one has been sent or broken off. `fallback`, when set,
answers every path that no route names. `received(method, path)` picks the requests a test means
out of all that were recorded.

Other programs on the machine reach the double's port too: `vt-anpr server list`, run anywhere,
asks every listening port for GET /api/health (no query). Such a probe is left out of `requests`,
so that a check of everything the code under test sent holds whenever it comes, and takes no reply
meant for the test: it is answered by its route when that is one reply, else 404 (never the
fallback).
"""

import json
import ssl
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import urlsplit

_BLOCK = b"a" * (64 * 1024)


@dataclass
class Reply:
    status: int = 200
    body: bytes = b""
    headers: dict = field(default_factory=dict)
    cut_after: int | None = None
    delay: float = 0
    trickle: float = 0
    filler: int = 0
    tail: bytes = b""

    @classmethod
    def json(cls, value, status=200):
        return cls(status, json.dumps(value).encode(), {"Content-Type": "application/json"})

    @classmethod
    def long(cls, size, head=b"", tail=b""):
        return cls(200, head, {"Content-Type": "application/json"}, filler=size, tail=tail)


@dataclass
class Recorded:
    method: str
    path: str
    query: str
    headers: dict
    body: bytes


class _Server(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # A client that went away before its answer (as one that timed out does) is no fault of the
        # double's; its traceback would land in whichever test runs when the late answer fails.
        if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            super().handle_error(request, client_address)


_HEALTH_PATH = "/api/health"
_NOT_FOUND = Reply(404, b'{"message": "Not Found"}')


def is_health_probe(method, parts):
    """Whether a request (its method and split URL) is the health probe that other programs send."""
    return (method, parts.path, parts.query) == ("GET", _HEALTH_PATH, "")


class HttpDouble:
    def __init__(self, tls_dir: Path | None = None):
        self.routes: dict[str, object] = {}
        self.requests: list[Recorded] = []
        self.fallback: Reply | None = None
        self.sent = 0
        self.finished = threading.Event()
        self._counts: dict[str, int] = {}
        self._lock = threading.Lock()
        self._closing = threading.Event()
        double = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                parts = urlsplit(self.path)
                with double._lock:
                    reply = double._hidden_probe_reply(self.command, parts)
                    if reply is None:
                        double.requests.append(
                            Recorded(self.command, parts.path, parts.query,
                                     {k.lower(): v for k, v in self.headers.items()}, body))
                        reply = double._next_reply(parts.path)
                if reply.delay:
                    time.sleep(reply.delay)
                self.send_response(reply.status)
                for name, value in reply.headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(reply.body) + reply.filler + len(reply.tail)))
                self.end_headers()
                if self.command == "HEAD":
                    return
                if reply.filler:
                    self.close_connection = True
                    self._send_long(reply)
                    return
                if reply.trickle:
                    self.wfile.flush()
                    for at in range(len(reply.body)):
                        if double._closing.wait(reply.trickle):
                            break
                        self.wfile.write(reply.body[at:at + 1])
                        self.wfile.flush()
                    self.close_connection = True
                    return
                if reply.cut_after is not None:
                    self.wfile.write(reply.body[: reply.cut_after])
                    self.wfile.flush()
                    self.close_connection = True
                    return
                self.wfile.write(reply.body)

            def _send_long(self, reply):
                try:
                    self._send(reply.body)
                    left = reply.filler
                    while left > 0:
                        self._send(_BLOCK[:min(left, len(_BLOCK))])
                        left -= len(_BLOCK)
                    self._send(reply.tail)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                finally:
                    double.finished.set()

            def _send(self, data):
                self.wfile.write(data)
                double.sent += len(data)

            do_GET = do_POST = do_HEAD = do_PUT = _handle

        self.server = _Server(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        scheme = "http"
        if tls_dir is not None:
            cert, key = make_certificate(tls_dir)
            self.ca_file = str(cert)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
            scheme = "https"
        self.url = f"{scheme}://127.0.0.1:{self.server.server_address[1]}"
        self._thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self._thread.start()

    def _hidden_probe_reply(self, method, parts):
        """The reply to another program's health probe, which is not recorded; None for a request
        that is."""
        if not is_health_probe(method, parts):
            return None
        route = self.routes.get(_HEALTH_PATH)
        return route if isinstance(route, Reply) else _NOT_FOUND

    def _next_reply(self, path):
        route = self.routes.get(path)
        if route is None:
            return self.fallback or _NOT_FOUND
        if isinstance(route, list):
            index = self._counts.get(path, 0)
            self._counts[path] = index + 1
            return route[min(index, len(route) - 1)]
        return route

    def paths(self):
        return [r.path for r in self.requests]

    def received(self, method, path):
        """The recorded requests of `method` to `path`."""
        with self._lock:
            return [r for r in self.requests if r.method == method and r.path == path]

    def close(self):
        self._closing.set()
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def long_reply(size, head=b"", tail=b""):
    """A double whose every answer is `Reply.long(size, head, tail)`."""
    double = HttpDouble()
    double.fallback = Reply.long(size, head, tail)
    return double


def make_certificate(folder: Path):
    """A self-signed certificate for 127.0.0.1, made with the openssl command."""
    folder.mkdir(parents=True, exist_ok=True)
    cert, key = folder / "cert.pem", folder / "key.pem"
    if not cert.exists():
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
             "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
             "-keyout", str(key), "-out", str(cert)],
            check=True, capture_output=True)
    return cert, key

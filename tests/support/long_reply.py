"""A stand-in service on 127.0.0.1 whose every answer is one long body (`head`, then `size`
filler bytes, then `tail`), made block by block as it is sent and never held whole, at the speed
the client takes it. It records the requests' paths and counts the body bytes it got out before
the client stopped reading."""

import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BLOCK = 64 * 1024


class LongReply:
    def __init__(self, size, head=b"", tail=b"", filler=b"a", content_type="application/json"):
        self.sent = 0
        self.paths = []
        self.finished = threading.Event()  # set once a body has been sent or broken off
        service = self
        block = (filler * (BLOCK // len(filler) + 1))[:BLOCK]

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                if length:
                    self.rfile.read(length)
                service.paths.append(self.path.split("?")[0])
                self.send_response(200)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(head) + size + len(tail)))
                self.end_headers()
                self.close_connection = True
                try:
                    self._send(head)
                    left = size
                    while left > 0:
                        self._send(block[:min(left, BLOCK)])
                        left -= min(left, BLOCK)
                    self._send(tail)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                finally:
                    service.finished.set()

            def _send(self, data):
                self.wfile.write(data)
                service.sent += len(data)

            do_GET = do_POST = _handle

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self._thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self._thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

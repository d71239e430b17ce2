"""Raw HTTP/1.1 over a socket to a server on 127.0.0.1: requests written byte for byte, replies read
back one at a time, and the end of the connection told apart from a server that went quiet (which
fails the test)."""

import http.client
import io
import select
import socket
from typing import NamedTuple
from urllib.parse import urlsplit


class Reply(NamedTuple):
    status: int
    version: int  # 10 or 11
    headers: http.client.HTTPMessage
    body: bytes


class _KeptOpen(io.BufferedReader):
    """The connection's read side: a reply that ends the connection must not close it for the
    replies after it."""

    def close(self):
        pass


class _Source:
    def __init__(self, reader):
        self._reader = reader

    def makefile(self, mode):
        return self._reader


def _hung(timeout, received):
    return AssertionError(f"the server neither answered nor closed the connection within {timeout} s"
                          f" (received so far: {received[:200]!r})")


class Connection:
    """One connection to `base_url`'s host and port. Every wait for the server is bounded by
    `timeout` seconds, after which the test fails. `receive_buffer`: the socket's receive buffer
    in bytes, set before connecting (a client that reads slowly or not at all then holds little)."""

    def __init__(self, base_url, timeout=10, receive_buffer=None):
        parts = urlsplit(str(base_url))
        self.timeout = timeout
        family, kind, proto, _, address = socket.getaddrinfo(parts.hostname, parts.port, type=socket.SOCK_STREAM)[0]
        self.sock = socket.socket(family, kind, proto)
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(timeout)
        self.sock.connect(address)
        self._reader = _KeptOpen(socket.SocketIO(self.sock, "rb"))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()

    def send(self, data):
        """Sends `data`; false when the server had already closed the connection."""
        try:
            self.sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            return False
        except TimeoutError:
            raise _hung(self.timeout, b"") from None
        return True

    def send_slowly(self, data, interval=1.0):
        """Sends `data` a byte every `interval` seconds until it is all sent or the server answers
        or closes."""
        for i in range(len(data)):
            if not self.send(data[i:i + 1]):
                return
            readable, _, _ = select.select([self.sock], [], [], interval)
            if readable:
                return

    def end_sending(self):
        """Ends the client's sending side, as a client with nothing more to say."""
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def reply(self, method="GET"):
        """The next reply (interim 1xx replies skipped), to a request of `method` (a reply to HEAD
        has no body)."""
        response = http.client.HTTPResponse(_Source(self._reader), method=method)
        try:
            response.begin()
            body = response.read()
        except TimeoutError:
            raise _hung(self.timeout, b"") from None
        return Reply(response.status, response.version, response.headers, body)

    def rest(self):
        """Everything the server still sends, up to its closing the connection (a reset counts as
        closing)."""
        chunks = []
        try:
            while chunk := self._reader.read1(65536):
                chunks.append(chunk)
        except ConnectionResetError:
            pass
        except TimeoutError:
            raise _hung(self.timeout, b"".join(chunks)) from None
        return b"".join(chunks)


def exchange(base_url, data, timeout=10):
    """Sends `data`, ends the sending side and returns what the server sends until it closes."""
    with Connection(base_url, timeout) as connection:
        if connection.send(data):
            connection.end_sending()
        return connection.rest()


"""A port on this machine that nothing listens on, for tests."""

import socket


def free_port(host="127.0.0.1"):
    """A port on `host` that was free a moment ago: for a server to bind, or for a connection that
    is refused because nothing listens there."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def free_pair(host="127.0.0.1"):
    """A free port whose next port is free too (an upgrade's temporary server takes that one)."""
    while True:
        port = free_port(host)
        with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as s:
            try:
                s.bind((host, port + 1))
                return port
            except OSError:
                pass

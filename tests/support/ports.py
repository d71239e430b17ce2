"""A port on this machine that nothing listens on, for tests."""

import socket


def free_port(host="127.0.0.1"):
    """A port on `host` that was free a moment ago: for a server to bind, or for a connection that
    is refused because nothing listens there."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


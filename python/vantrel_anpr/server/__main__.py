"""Starts the recognition server: ``python -m vantrel_anpr.server --host H --port P [--config FILE]``.

The configuration comes from FILE when given (else from the default configuration file), with
the ``ANPR_`` environment overrides; ``--host`` and ``--port`` take precedence over it. The
worker count comes from the configuration (``server.threads``). A port that is taken or outside
0-65535 ends the launcher at once, before any model is loaded, with a one-line error and exit
status 1; so does a history database that cannot be opened (a file that is not one, say).
"""

from __future__ import annotations

import argparse
import os
import sqlite3
import sys


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m vantrel_anpr.server", description="Vantrel ANPR recognition server")
    parser.add_argument("--host", help="address to listen on (default: server.host of the configuration)")
    parser.add_argument("--port", type=int, help="port to listen on (default: server.port of the configuration)")
    parser.add_argument("--config", help="configuration file (default: server_config.yaml in the configuration folder)")
    return parser


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    from vantrel_anpr.vantrel_anpr_server_app import create_app
    from vantrel_anpr.vantrel_anpr_server_config import load_config

    config_path = os.path.abspath(args.config) if args.config else None
    config = load_config(config_path)
    server = config.setdefault("server", {})
    if args.host is not None:
        server["host"] = args.host
    if args.port is not None:
        server["port"] = args.port
    host = server.get("host", "127.0.0.1")
    port = server.get("port", 8000)

    app = create_app(config)
    # The configuration write-back of the running server goes to the file it was started with.
    app.config_path = config_path
    try:
        app.serve(host, port)
    except (OSError, OverflowError, sqlite3.Error) as error:
        print(f"Error: {error}", file=sys.stderr, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

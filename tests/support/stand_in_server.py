"""Stand-in for a recognition server process: answers GET /api/health on 127.0.0.1.

Run as the launcher (`python -m vantrel_anpr.server --host H --port P [--config F]`, through the
stand-in package that `write_launcher_package` lays out) or directly with `--port 0`, when it
prints the port it bound as its first output line ("PORT <n>").

The environment tells it how to behave:
  VT_STANDIN_MODE         "ready" (default), "exit" (ends at once with status 2, as a launcher
                          that rejects its options), "die" (loads for VT_STANDIN_DIE_AFTER seconds,
                          then ends with status 1), "loading" (never loads), "ignore-term"
                          (ready, ignores SIGTERM), "forked" (a second process of the same
                          session serves the port while this one waits)
  VT_STANDIN_VERSION      the version it reports (default: the version of the package it finds)
  VT_STANDIN_READY_AFTER  seconds before `models_loaded` turns true (default 0)
  VT_STANDIN_REPLY        JSON object of keys added to (or, with a null value, removed from) the reply
  VT_STANDIN_RECORD       file to which a JSON line about this process (its arguments, pid, session,
                          working folder, ...) is appended at start
  VT_STANDIN_HOSTS        file to which the Host header of each request is appended
  VT_STANDIN_HELPER       when set, starts a helper program in a session of its own (as a server
                          starts its llama-server) and prints "HELPER <pid>" after the port line
"""

import argparse
import json
import os
import signal
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path


def package_version():
    if "VT_STANDIN_VERSION" in os.environ:
        return os.environ["VT_STANDIN_VERSION"]
    try:
        from vantrel_anpr._version import __version__
        return __version__
    except ImportError:
        return "0.0.0"


def health_reply(started, ready_after, extra):
    uptime = round(time.time() - started, 2)
    reply = {
        "status": "ok",
        "server_id": "vantrel-anpr",
        "version": package_version(),
        "models_loaded": uptime >= ready_after,
        "uptime": uptime,
        "mmc_available": False,
        "started_by": os.environ.get("VANTREL_ANPR_STARTED_BY"),
    }
    for key, value in extra.items():
        if value is None:
            reply.pop(key, None)
        else:
            reply[key] = value
    return reply


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--config")
    args = parser.parse_args(argv)

    mode = os.environ.get("VT_STANDIN_MODE", "ready")
    record = os.environ.get("VT_STANDIN_RECORD")
    if record:
        with open(record, "a") as f:
            f.write(json.dumps({
                "argv": sys.argv[1:], "pid": os.getpid(), "sid": os.getsid(0),
                "config": args.config, "started_by": os.environ.get("VANTREL_ANPR_STARTED_BY"),
                "threads": os.environ.get("ANPR_THREADS"), "mode": mode, "cwd": os.getcwd(),
            }) + "\n")
    if mode == "exit":
        sys.exit(2)
    if mode == "forked":
        import subprocess
        server = subprocess.Popen([sys.executable, "-u", __file__, *sys.argv[1:]],
                                  env=dict(os.environ, VT_STANDIN_MODE="ready"))
        signal.signal(signal.SIGTERM, lambda *_: (server.terminate(), sys.exit(0)))
        server.wait()
        return
    if mode == "ignore-term":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)

    started = time.time()
    ready_after = float(os.environ.get("VT_STANDIN_READY_AFTER", "0"))
    if mode in ("loading", "die"):
        ready_after = float("inf")
    extra = json.loads(os.environ.get("VT_STANDIN_REPLY", "{}"))
    hosts = os.environ.get("VT_STANDIN_HOSTS")

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            if hosts:
                with open(hosts, "a") as f:
                    f.write(self.headers.get("Host", "") + "\n")
            if self.path.split("?")[0] != "/api/health":
                self.send_error(404)
                return
            body = json.dumps(health_reply(started, ready_after, extra)).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    host = args.host.strip("[]")

    class Server(ThreadingHTTPServer):
        address_family = socket.AF_INET6 if ":" in host else socket.AF_INET

    server = Server((host, args.port), Handler)
    print(f"PORT {server.server_address[1]}", flush=True)
    if os.environ.get("VT_STANDIN_HELPER"):
        import subprocess
        helper = subprocess.Popen(["sleep", "300"], start_new_session=True)
        print(f"HELPER {helper.pid}", flush=True)
    if mode == "die":
        delay = float(os.environ.get("VT_STANDIN_DIE_AFTER", "1"))
        threading.Timer(delay, lambda: os._exit(1)).start()
    print("stand-in server ready", flush=True)
    server.serve_forever()


def write_launcher_package(root: Path, version: str) -> Path:
    """Lays out a `vantrel_anpr` package whose `server` module runs this stand-in; put `root` first
    on PYTHONPATH so that a child interpreter finds it. Returns the version file."""
    package = root / "vantrel_anpr"
    (package / "server").mkdir(parents=True, exist_ok=True)
    (package / "__init__.py").write_text("")
    version_file = package / "_version.py"
    version_file.write_text(f'__version__ = "{version}"\n')
    (package / "server" / "__init__.py").write_text("")
    (package / "server" / "__main__.py").write_text(
        "import sys\n"
        f"sys.path.insert(0, {str(Path(__file__).parent)!r})\n"
        "from stand_in_server import main\n"
        "main()\n")
    return version_file


if __name__ == "__main__":
    main()

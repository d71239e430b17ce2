"""Requests per second of GET /api/health with 64 concurrent keep-alive clients (wrk), for the
server (the launcher, python -m vantrel_anpr.server) and for the same reply served by FastAPI on
uvicorn (bench/fastapi_health_app.py), printed side by side with their ratio. Goal: at least 5x.
`--other-python` adds the server of another interpreter's installed package (an earlier build, say)
to the same run.

    python3 bench/http_health.py [--duration 10] [--connections 64] [--other-python PATH]

Needs Debian's wrk; fastapi and uvicorn (bench-only). No model is loaded: both serve the reply of
a server whose models are missing.
"""

import argparse
import contextlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

BENCH = Path(__file__).resolve().parent


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_ready(url, process, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise SystemExit(f"server exited with status {process.returncode}")
        try:
            with urllib.request.urlopen(url, timeout=1) as reply:
                return reply.read()
        except OSError:
            time.sleep(0.1)
    raise SystemExit(f"no reply from {url}")


def wrk(url, connections, threads, duration, timeout=2, script=None):
    """Requests per second, median and 99th-percentile latency; requests slower than `timeout`
    seconds count as failed. `script`: a wrk Lua script that shapes the requests."""
    options = ["-s", script] if script else []
    out = subprocess.run(["wrk", f"-t{threads}", f"-c{connections}", f"-d{duration}s", f"--timeout={timeout}s",
                          "--latency", *options, url],
                         capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1)
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors or "Socket errors" in out:
        print(out)
    return rps, p50, p99


@contextlib.contextmanager
def running(command, env, url):
    """Starts the server `command`, waits until `url` answers and yields its first reply; stops the
    server at the end. A server of this interpreter also finds what the caller's PYTHONPATH names
    (a working tree's `python` folder, as the README runs the benchmarks); another build's does not."""
    inherited = os.environ.get("PYTHONPATH")
    if command[0] == sys.executable and inherited:
        env = dict(env, PYTHONPATH=os.pathsep.join(filter(None, [env.get("PYTHONPATH"), inherited])))
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        yield wait_ready(url, process)
    finally:
        process.terminate()
        process.wait(10)


def load(name, url, args, timeout=2, connections=None):
    """Loads `url` with wrk (a warm-up, then the measured run), prints and returns the requests
    per second."""
    connections = connections or args.connections
    wrk(url, connections, args.threads, 2, timeout)  # warm-up
    rps, p50, p99 = wrk(url, connections, args.threads, args.duration, timeout)
    print(f"{name:<22} {rps:>12,.0f} req/s   p50 {p50:>8}   p99 {p99:>8}")
    return rps


def measure(name, command, env, port, args, path="/api/health", timeout=2):
    """Starts the server `command`, loads `path` with wrk and stops it; returns the requests per
    second and the first reply, decoded."""
    url = f"http://127.0.0.1:{port}{path}"
    with running(command, env, url) as body:
        return load(name, url, args, timeout), json.loads(body)


def measure_builds(args, env, command, path="/api/health"):
    """Requests per second of the server of this interpreter's package and, with --other-python, of
    another build's, by name; `command(python, port)` starts one. Also the first reply of the last."""
    results, reply = {}, None
    for name, python in builds(args):
        port = free_port()
        results[name], reply = measure(name, command(python, port), env, port, args, path)
    return results, reply


def builds(args):
    """(name, interpreter) of this build and, with --other-python, of the other one."""
    servers = [("vantrel_anpr server", sys.executable)]
    if args.other_python:
        servers.append(("other build", args.other_python))
    return servers


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--duration", type=int, default=10)
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--threads", type=int, default=4, help="wrk threads")
    parser.add_argument("--other-python", help="an interpreter with another build of the package")
    args = parser.parse_args()
    if not shutil.which("wrk"):
        raise SystemExit("wrk is not installed (apt-get install wrk)")

    home = tempfile.mkdtemp(prefix="vantrel-bench-home-")
    env = dict(os.environ, HOME=home, PYTHONPATH=str(BENCH),
               VANTREL_MODEL_SERVER_URL="http://127.0.0.1:9", VANTREL_ANPR_SKIP_UPDATE="1")
    config = Path(home) / "bench_config.yaml"
    config.write_text("health:\n  enabled: false\n")
    env["BENCH_CONFIG"] = str(config)

    print(f"GET /api/health, {args.connections} keep-alive connections, {args.duration} s, wrk -t{args.threads}")
    results, our_reply = measure_builds(args, env, lambda python, port: [
        python, "-m", "vantrel_anpr.server", "--host", "127.0.0.1", "--port", str(port), "--config", str(config)])
    port = free_port()
    reference, their_reply = measure(
        "FastAPI + uvicorn",
        [sys.executable, "-m", "uvicorn", "fastapi_health_app:app", "--host", "127.0.0.1", "--port", str(port),
         "--log-level", "warning", "--no-access-log"], env, port, args)
    if list(our_reply) != list(their_reply):
        print("warning: the two replies differ in their keys")
    for name, rps in results.items():
        print(f"{name}: ratio {rps / reference:.1f}x (goal: at least 5x)")
    shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()

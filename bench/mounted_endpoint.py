"""Requests per second of FastAPI endpoints of a program's own mounted on the server with
`app.mount` (bench/fastapi_mounted_app.py), beside the same endpoints mounted on FastAPI and served
by uvicorn: a small JSON reply with 64 concurrent keep-alive clients, and bulk bodies (a 1 MB
reply, a 5 MB file, a 5 MB stream of 64 KB pieces) with 8, all with wrk. `--other-python` adds the
server of another interpreter's installed package (an earlier build, say) to the same run.

    python3 bench/mounted_endpoint.py [--duration 10] [--connections 64] [--bulk-connections 8]
                                      [--other-python PATH]

Needs Debian's wrk; fastapi and uvicorn (bench-only).
"""

import argparse
import os
import shutil
import sys
import tempfile

from http_health import BENCH, builds, free_port, load, running

# Path, its body's size in bytes (None: a small JSON reply) and whether it is a bulk case.
PATHS = [("/x/plates?pretty=false", None), ("/x/bulk/reply", 1 << 20), ("/x/bulk/file", 5 << 20),
         ("/x/bulk/stream", 5 << 20)]


def measure_server(name, command, env, port, args):
    """Requests per second of each path on one server process."""
    results = {}
    with running(command, env, f"http://127.0.0.1:{port}{PATHS[0][0]}"):
        for path, size in PATHS:
            connections = args.bulk_connections if size else args.connections
            results[path] = load(f"{name} {path.split('?')[0]}", f"http://127.0.0.1:{port}{path}", args,
                                 timeout=5, connections=connections)
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--duration", type=int, default=10)
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--bulk-connections", type=int, default=8)
    parser.add_argument("--threads", type=int, default=4, help="wrk threads")
    parser.add_argument("--other-python", help="an interpreter with another build of the package")
    args = parser.parse_args()
    if not shutil.which("wrk"):
        raise SystemExit("wrk is not installed (apt-get install wrk)")
    home = tempfile.mkdtemp(prefix="vantrel-bench-home-")
    env = dict(os.environ, HOME=home, PYTHONPATH=str(BENCH), VANTREL_MODEL_SERVER_URL="http://127.0.0.1:9",
               VANTREL_ANPR_SKIP_UPDATE="1")
    app = str(BENCH / "fastapi_mounted_app.py")

    print(f"{args.connections} keep-alive connections ({args.bulk_connections} for bulk bodies), {args.duration} s "
          f"each, wrk -t{args.threads}")
    results = {}
    for name, python in builds(args):
        port = free_port()
        results[name] = measure_server(name, [python, app, str(port)], env, port, args)
    port = free_port()
    reference = measure_server("uvicorn", [sys.executable, "-m", "uvicorn", "fastapi_mounted_app:root", "--host",
                                           "127.0.0.1", "--port", str(port), "--log-level", "warning",
                                           "--no-access-log"], env, port, args)
    for path, size in PATHS:
        for name, rates in results.items():
            rate = f"  ({rates[path] * size / 1e6:,.0f} MB/s)" if size else ""
            print(f"{name} {path.split('?')[0]}: {rates[path] / reference[path]:.2f}x of uvicorn{rate}")
    shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()

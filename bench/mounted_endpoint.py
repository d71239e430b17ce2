"""Requests per second of a FastAPI endpoint of a program's own mounted on the server with
`app.mount` (bench/fastapi_mounted_app.py), beside the same endpoint mounted on FastAPI and served
by uvicorn, with 64 concurrent keep-alive clients (wrk). `--other-python` adds the server of
another interpreter's installed package (an earlier build, say) to the same run.

    python3 bench/mounted_endpoint.py [--duration 10] [--connections 64] [--other-python PATH]

Needs Debian's wrk; fastapi and uvicorn (bench-only).
"""

import argparse
import os
import shutil
import sys
import tempfile

from http_health import BENCH, free_port, measure, measure_builds

PATH = "/x/plates?pretty=false"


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
    env = dict(os.environ, HOME=home, PYTHONPATH=str(BENCH), VANTREL_MODEL_SERVER_URL="http://127.0.0.1:9",
               VANTREL_ANPR_SKIP_UPDATE="1")
    app = str(BENCH / "fastapi_mounted_app.py")

    print(f"GET {PATH}, {args.connections} keep-alive connections, {args.duration} s, wrk -t{args.threads}")
    results, _ = measure_builds(args, env, lambda python, port: [python, app, str(port)], PATH)
    port = free_port()
    reference, _ = measure("FastAPI + uvicorn", [sys.executable, "-m", "uvicorn", "fastapi_mounted_app:root", "--host",
                                                 "127.0.0.1", "--port", str(port), "--log-level", "warning",
                                                 "--no-access-log"], env, port, args, PATH)
    for name, rps in results.items():
        print(f"{name}: {rps / reference:.2f}x of uvicorn")
    shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()

"""Recognition throughput over HTTP: images per second of POST /api/anpr/binary with 8 concurrent
keep-alive clients (wrk) and 1, 2 and 4 workers, side by side with process_image called directly
in a plain loop on the same image, in the same process and with the same state (history database,
saved images, log). Each round measures every worker count in turn (the pool replaced through
PUT /api/threads), each time the direct loop and then the HTTP load, so that both sides of a ratio
are measured within seconds of each other under the same load of the machine; "more workers never
slower" compares these ratios.

The picture and models are those of bench/server_recognition.py: a 1920x1080 JPEG with three
plates, the realistic generated v16 models of tests/support/realistic_models.py (a 640 detector of
about 4.3 GFLOP and a v16 reader). The server runs in this process (create_app(...).serve on a
background thread); the history database and the images go to a memory file system by default.

    python3 bench/recognition_http.py [--duration 6] [--rounds 3] [--clients 8]

Goals: the HTTP path at 1 worker within 10 % of the direct calls (ratio >= 0.90), and more
workers never slower than fewer. Needs Debian's wrk.
"""

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH.parent / "tests"))

from http_health import wrk  # noqa: E402
from server_recognition import HEIGHT, PLATES, WIDTH, frame_jpeg  # noqa: E402


class Discard:
    """A console that drops the server's log lines."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


def serving(app):
    thread = threading.Thread(target=app.serve, args=("127.0.0.1", 0), daemon=True)
    thread.start()
    deadline = time.monotonic() + 60
    while not app.serving:
        if time.monotonic() > deadline or not thread.is_alive():
            raise SystemExit("the server did not start")
        time.sleep(0.01)
    return thread


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--duration", type=int, default=6, help="seconds of each measurement")
    parser.add_argument("--rounds", type=int, default=3, help="direct and HTTP measurements, in turn")
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--folder", default="/dev/shm" if Path("/dev/shm").is_dir() else None)
    args = parser.parse_args()
    if not shutil.which("wrk"):
        raise SystemExit("wrk is not installed (apt-get install wrk)")

    folder = Path(tempfile.mkdtemp(prefix="vt-bench-http-", dir=args.folder))
    os.environ["HOME"] = str(folder / "home")
    os.environ["VANTREL_MODEL_SERVER_URL"] = "http://127.0.0.1:9"  # start-up loads nothing: models come below
    import vantrel_anpr.vantrel_anpr_server_app as server
    from support.realistic_models import build_models
    from vantrel_anpr.vantrel_anpr_server_config import get_default_config

    upload = frame_jpeg()
    image_file = folder / "frame.jpg"
    image_file.write_bytes(upload)
    script = folder / "post.lua"
    script.write_text(f'wrk.method = "POST"\nwrk.headers["Content-Type"] = "image/jpeg"\n'
                      f'local f = io.open("{image_file}", "rb")\nwrk.body = f:read("*a")\nf:close()\n')
    detector, reader = build_models(folder / "models", PLATES, WIDTH, HEIGHT, text="AB123")

    def direct_rate():
        """process_image in a plain loop for `duration` seconds: images per second."""
        count, start = 0, time.perf_counter()
        while time.perf_counter() - start < args.duration:
            server.process_image(upload, "bench")
            count += 1
        return count / (time.perf_counter() - start)

    counts = (1, 2, 4)
    rounds = {workers: [] for workers in counts}
    console = sys.stdout
    try:
        config = get_default_config()
        config["health"]["enabled"] = False
        config["mmc"]["enabled"] = False
        sys.stdout = Discard()
        app = server.create_app(config)
        thread = serving(app)
        server.state.detector, server.state.ocr = detector, reader
        base = f"http://127.0.0.1:{app.port}"
        try:
            check = urllib.request.Request(f"{base}/api/anpr/binary?pretty=false", data=upload, method="POST")
            reply = json.loads(urllib.request.urlopen(check, timeout=60).read())
            if not reply["success"] or len(reply["results"]) != len(PLATES):
                raise SystemExit(f"the server does not recognise the picture: {reply}")
            for _ in range(args.rounds):
                for workers in counts:
                    # The worker pool is replaced as PUT /api/threads replaces it.
                    request = urllib.request.Request(f"{base}/api/threads?count={workers}", method="PUT")
                    urllib.request.urlopen(request, timeout=30).read()
                    url = f"{base}/api/anpr/binary?pretty=false"
                    wrk(url, args.clients, 2, 1, timeout=30, script=str(script))  # warm-up
                    alone = direct_rate()
                    over_http = wrk(url, args.clients, 2, args.duration, timeout=30, script=str(script))[0]
                    rounds[workers].append((alone, over_http))
        finally:
            app.shutdown()
            thread.join(30)
    finally:
        sys.stdout = console
        shutil.rmtree(folder, ignore_errors=True)

    print(f"1920x1080 JPEG ({len(upload) // 1024} KiB), 3 plates, v16 640 detector (~4.3 GFLOP) + v16 reader; "
          f"{args.clients} clients; {args.rounds} rounds of {args.duration} s each side; medians")
    print(f"{'':<12}{'direct':>14}{'HTTP':>14}{'HTTP/direct':>14}")
    previous = 0.0
    for workers, pairs in rounds.items():
        alone = statistics.median(a for a, _ in pairs)
        over_http = statistics.median(h for _, h in pairs)
        ratio = statistics.median(h / a for a, h in pairs)
        goal = "  (goal >= 0.90)" if workers == 1 else ("  slower than fewer workers" if ratio < previous else "")
        label = f"{workers} worker{'s' if workers > 1 else ''}"
        print(f"{label:<12}{alone:>9.2f} im/s{over_http:>9.2f} im/s{ratio:>14.2f}{goal}")
        previous = max(previous, ratio)


if __name__ == "__main__":
    main()

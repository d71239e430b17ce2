"""Requests per second of GET /api/history?limit=100 with 64 concurrent keep-alive clients (wrk),
for the server (the launcher, python -m vantrel_anpr.server) and for the same reply served from the
same database by FastAPI on uvicorn (bench/fastapi_history_app.py), side by side with their ratio.
Goal: at least 5x.

    python3 bench/history_http.py [--rows 5000] [--duration 10] [--connections 64]

The database holds `rows` detections of one to three plates (a third with vehicle data), a watch
list of 20 plates, and saved images for every tenth detection. Needs Debian's wrk; fastapi and
uvicorn (bench-only).
"""

import argparse
import json
import os
import random
import shutil
import sqlite3
import sys
import tempfile
from datetime import datetime, timedelta
from pathlib import Path

from http_health import free_port, measure

from vantrel_anpr.vantrel_anpr_server_db import ANPRDatabase

BENCH = Path(__file__).resolve().parent
PATH = "/api/history?limit=100"


def fill(db_path, results, rows):
    db = ANPRDatabase(str(db_path))
    rng = random.Random(7)
    letters = "ABCDEFGHJKLMNPRSTUVWXYZ"
    plate = lambda: "".join(rng.choice(letters) for _ in range(2)) + str(rng.randint(100, 9999))
    watched = [plate() for _ in range(20)]
    for text in watched:
        db.add_watchlist(text, "VIP")
    images = results / "images"
    images.mkdir(parents=True)
    start = datetime(2024, 1, 1)
    with sqlite3.connect(db_path) as raw:
        for i in range(rows):
            plates = [rng.choice(watched) if rng.random() < 0.05 else plate() for _ in range(rng.randint(1, 3))]
            mmc = None
            if i % 3 == 0:
                mmc = {"meta": {"mmc_request_id": f"r{i}"},
                       "per_plate": [{"mmc_make": "Volvo", "mmc_model": "XC60", "mmc_color": "blue",
                                      "mmc_make_conf": 0.91} for _ in plates]}
            raw.execute(
                "INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes, processing_time, "
                "detector_time, ocr_time, image_path, thumbnail_path, success, mmc_data) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?)",
                ((start + timedelta(seconds=37 * i)).isoformat(), len(plates), json.dumps(plates),
                 json.dumps([rng.randint(60, 99) for _ in plates]),
                 json.dumps([[10, 20, 110, 50] for _ in plates]), rng.random(), rng.random() / 3, rng.random() / 5,
                 f"{i + 1}_full.jpg", f"{i + 1}_thumb.jpg", json.dumps(mmc) if mmc else None))
            if i % 10 == 0:
                for name in (f"{i + 1}_full.jpg", f"{i + 1}_crop_0.jpg"):
                    (images / name).write_bytes(b"jpg")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=5000)
    parser.add_argument("--duration", type=int, default=10)
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--threads", type=int, default=4, help="wrk threads")
    args = parser.parse_args()
    if not shutil.which("wrk"):
        raise SystemExit("wrk is not installed (apt-get install wrk)")

    home = Path(tempfile.mkdtemp(prefix="vantrel-bench-home-"))
    config_dir = home / ".vantrel"
    db_path, results = config_dir / "server_history.db", config_dir / "results"
    fill(db_path, results, args.rows)
    env = dict(os.environ, HOME=str(home), PYTHONPATH=str(BENCH),
               VANTREL_MODEL_SERVER_URL="http://127.0.0.1:9", VANTREL_ANPR_SKIP_UPDATE="1",
               BENCH_DB=str(db_path), BENCH_RESULTS=str(results))
    config = home / "bench_config.yaml"
    config.write_text("health:\n  enabled: false\nmmc:\n  enabled: false\n")

    print(f"GET {PATH} ({args.rows} detections), {args.connections} keep-alive connections, "
          f"{args.duration} s, wrk -t{args.threads}")
    port = free_port()
    # A slow server is measured, not timed out: a reply may take up to 30 s.
    ours, our_reply = measure("vantrel_anpr.server", [sys.executable, "-m", "vantrel_anpr.server", "--host",
                                                      "127.0.0.1", "--port", str(port), "--config", str(config)],
                              env, port, args, PATH, timeout=30)
    port = free_port()
    reference, their_reply = measure(
        "FastAPI + uvicorn",
        [sys.executable, "-m", "uvicorn", "fastapi_history_app:app", "--host", "127.0.0.1", "--port", str(port),
         "--log-level", "warning", "--no-access-log"], env, port, args, PATH, timeout=30)
    if our_reply != their_reply:
        print("warning: the two replies differ")
    print(f"ratio {ours / reference:.1f}x (goal: at least 5x)")
    shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()

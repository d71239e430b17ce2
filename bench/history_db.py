"""History database: add_detection and search on a 100,000-row file, against Python's sqlite3
running the same statements (one connection per call, JSON columns as json.dumps writes them).

    python3 bench/history_db.py [--rows 100000] [--adds 300]
"""

import argparse
import json
import random
import shutil
import sqlite3
import statistics
import tempfile
import time
from datetime import datetime, timedelta
from pathlib import Path

from vantrel_anpr.vantrel_anpr_server_db import ANPRDatabase

JSON_COLUMNS = ("plates", "confidences", "bboxes", "mmc_data", "detection_confidences")
INSERT = ("INSERT INTO detections (timestamp, num_plates, plates, confidences, bboxes, processing_time, "
          "detector_time, ocr_time, image_path, thumbnail_path, success, detection_confidences) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")


class Reference:
    """The same operations written directly on Python's sqlite3 module."""

    def __init__(self, path):
        self.path = str(path)

    def _conn(self):
        conn = sqlite3.connect(self.path, timeout=5.0)
        conn.row_factory = sqlite3.Row
        return conn

    def add_detection(self, plates, confidences, bboxes, processing_time, detector_time, ocr_time,
                      detection_confidences=None):
        conn = self._conn()
        try:
            with conn:
                cur = conn.execute(INSERT, (datetime.now().isoformat(), len(plates), json.dumps(plates),
                                            json.dumps(confidences), json.dumps(bboxes), processing_time,
                                            detector_time, ocr_time, None, None, 1,
                                            json.dumps(detection_confidences) if detection_confidences else None))
                return cur.lastrowid
        finally:
            conn.close()

    def search_plates(self, query="", mmc_make="", min_confidence=0, limit=100, offset=0):
        conditions, params = [], []
        if query:
            conditions.append("plates LIKE ?")
            params.append(f"%{json.dumps(query)[1:-1]}%")
        if min_confidence > 0:
            conditions.append("num_plates > 0")
        if mmc_make:
            conditions.append("mmc_data LIKE ?")
            params.append(f'%"mmc_make"%{json.dumps(mmc_make)[1:-1]}%')
        sql = "SELECT * FROM detections"
        if conditions:
            sql += " WHERE " + " AND ".join(conditions)
        sql += " ORDER BY timestamp DESC"
        conn = self._conn()
        try:
            cursor = conn.execute(sql + ("" if min_confidence > 0 else " LIMIT ? OFFSET ?"),
                                  params + ([] if min_confidence > 0 else [limit, offset]))
            rows, skip = [], max(offset, 0)
            for row in cursor:
                record = dict(row)
                for key in JSON_COLUMNS:
                    if isinstance(record.get(key), str) and record[key]:
                        try:
                            record[key] = json.loads(record[key])
                        except ValueError:
                            pass
                if min_confidence > 0:
                    if not any(isinstance(c, (int, float)) and c >= min_confidence
                               for c in record.get("confidences") or []):
                        continue
                    if skip:
                        skip -= 1
                        continue
                rows.append(record)
                if 0 <= limit <= len(rows):
                    break
            return rows
        finally:
            conn.close()


def fill(path, count):
    rng = random.Random(7)
    start = datetime(2024, 1, 1)
    makes = ["Volvo", "Škoda", "Toyota", "Ford", "BMW"]
    rows = []
    for i in range(count):
        n = rng.randint(0, 3)
        plates = [f"{rng.choice('ABCDEFGH')}{rng.choice('ABCDEFGH')}{rng.randint(100, 999)}" for _ in range(n)]
        confidences = [rng.randint(20, 99) for _ in plates]
        mmc = {"meta": {}, "per_plate": [{"mmc_make": rng.choice(makes), "mmc_color": "white"} for _ in plates]}
        rows.append(((start + timedelta(seconds=30 * i)).isoformat(), n, json.dumps(plates),
                     json.dumps(confidences), json.dumps([[1, 2, 3, 4]] * n), 0.1, 0.05, 0.05, None, None,
                     1 if n else 0, json.dumps(mmc) if n else None))
    conn = sqlite3.connect(path)
    conn.executemany(INSERT.replace("detection_confidences", "mmc_data"), rows)
    conn.commit()
    conn.close()


def timed(function, repeats):
    samples = []
    for _ in range(repeats):
        started = time.perf_counter()
        function()
        samples.append(time.perf_counter() - started)
    return statistics.median(samples)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--adds", type=int, default=300)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    folder = Path(tempfile.mkdtemp(prefix="vt-bench-history-"))
    try:
        ours_path = folder / "ours.db"
        ANPRDatabase(str(ours_path))
        fill(ours_path, args.rows)
        ref_path = folder / "reference.db"
        shutil.copyfile(ours_path, ref_path)
        ours, ref = ANPRDatabase(str(ours_path)), Reference(ref_path)

        detection = dict(plates=["AB123", "서울12가"], confidences=[91, 45], bboxes=[[1, 2, 3, 4], [5, 6, 7, 8]],
                         processing_time=0.25, detector_time=0.1, ocr_time=0.15, detection_confidences=[88, 77])
        print(f"history database with {args.rows:,} rows, {args.adds} add_detection calls each")
        results = []
        for name, db in (("ours", ours), ("sqlite3", ref)):
            started = time.perf_counter()
            for _ in range(args.adds):
                db.add_detection(**detection)
            results.append(args.adds / (time.perf_counter() - started))
        print(f"  add_detection     ours {results[0]:9.0f} rows/s   sqlite3 {results[1]:9.0f} rows/s   "
              f"ratio {results[0] / results[1]:.2f}x")

        searches = [
            ("query 'AB1'", dict(query="AB1")),
            ("query, no match", dict(query="ZZZZ")),
            ("make filter", dict(mmc_make="Škoda")),
            ("min_confidence 98", dict(min_confidence=98)),
        ]
        for label, filters in searches:
            assert [r["id"] for r in ours.search_plates(**filters)] == [r["id"] for r in ref.search_plates(**filters)]
            t_ours = timed(lambda: ours.search_plates(**filters), args.repeats)
            t_ref = timed(lambda: ref.search_plates(**filters), args.repeats)
            print(f"  search {label:18s} ours {t_ours * 1000:8.2f} ms      sqlite3 {t_ref * 1000:8.2f} ms      "
                  f"speed-up {t_ref / t_ours:.2f}x")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

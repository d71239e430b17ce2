"""The comparison server of bench/history_http.py: GET /api/history written on FastAPI as the
Python web framework form of the server would have it: the history store on Python's sqlite3
(one connection per call, JSON columns decoded), the image URLs and rounded times added row by row,
the watch list checked for each row, then the cross-origin layer and the pretty-printing
middleware, served by uvicorn. Bench-only: needs fastapi and uvicorn.

Settings from the environment: BENCH_DB (the database file), BENCH_RESULTS (the results folder).
"""

import json
import os
import sqlite3
from pathlib import Path

from fastapi import FastAPI
from fastapi.middleware.cors import CORSMiddleware

from fastapi_health_app import PrettyJSONMiddleware

JSON_COLUMNS = ("plates", "confidences", "bboxes", "mmc_data", "detection_confidences")


class ANPRDatabase:
    def __init__(self, path):
        self.path = path

    def _conn(self):
        conn = sqlite3.connect(self.path, timeout=5.0)
        conn.row_factory = sqlite3.Row
        return conn

    @staticmethod
    def _row_to_dict(row):
        d = dict(row)
        for key in JSON_COLUMNS:
            if d.get(key):
                try:
                    d[key] = json.loads(d[key])
                except (json.JSONDecodeError, TypeError):
                    pass
        return d

    def get_history(self, limit=100, offset=0):
        conn = self._conn()
        try:
            rows = conn.execute("SELECT * FROM detections ORDER BY timestamp DESC LIMIT ? OFFSET ?",
                                (limit, offset)).fetchall()
            return [self._row_to_dict(r) for r in rows]
        finally:
            conn.close()

    def check_watchlist(self, plates):
        if not plates:
            return []
        conn = self._conn()
        try:
            entries = conn.execute("SELECT * FROM watchlist").fetchall()
        finally:
            conn.close()
        matches = []
        for plate in plates:
            norm = plate.upper().replace(" ", "").replace("-", "")
            for entry in entries:
                wl = entry["plate"].upper().replace(" ", "").replace("-", "")
                if norm and wl and (norm == wl or wl in norm or norm in wl):
                    matches.append({"detected_plate": plate, "watchlist_plate": entry["plate"],
                                    "label": entry["label"] or "", "watchlist_id": entry["id"]})
        return matches


db = ANPRDatabase(os.environ["BENCH_DB"])
results_dir = Path(os.environ["BENCH_RESULTS"])
app = FastAPI(title="Vantrel ANPR Server", version="1.0.0")
app.add_middleware(
    CORSMiddleware, allow_origins=["*"], allow_methods=["GET", "POST", "PUT", "DELETE", "OPTIONS"],
    allow_headers=["*"], expose_headers=["Mcp-Session-Id"])
app.add_middleware(PrettyJSONMiddleware)


def _enrich_image_urls(d):
    det_id = d.get("id") or d.get("detection_id")
    thumb = d.get("thumbnail_path")
    d["thumbnail_url"] = f"/api/images/{thumb}" if thumb else None
    full, crops = None, []
    if det_id and results_dir:
        images = results_dir / "images"
        if (images / f"{det_id}_full.jpg").exists():
            full = f"/api/images/{det_id}_full.jpg"
        n = 0
        while (images / f"{det_id}_crop_{n}.jpg").exists():
            crops.append(f"/api/images/{det_id}_crop_{n}.jpg")
            n += 1
    d["full_image_url"] = full
    d["crop_urls"] = crops
    for time_key, sec_key in (("processing_time", "processing_sec"), ("detector_time", "detector_sec"),
                              ("ocr_time", "ocr_sec")):
        if time_key in d:
            d[sec_key] = round(d[time_key] or 0, 3)


def _enrich_watchlist_data(rows):
    for row in rows:
        plates = row.get("plates") or []
        if isinstance(plates, str):
            try:
                plates = json.loads(plates)
            except ValueError:
                plates = []
        matches = db.check_watchlist(plates) if plates else []
        row["watchlist_alerts"] = [{"plate": m["detected_plate"], "label": m["label"]} for m in matches]


@app.get("/api/history", tags=["Stats"])
async def history(limit: int = 100, offset: int = 0):
    limit = max(1, min(limit, 1000))
    offset = max(0, offset)
    rows = db.get_history(limit=limit, offset=offset)
    for row in rows:
        _enrich_image_urls(row)
    _enrich_watchlist_data(rows)
    return rows

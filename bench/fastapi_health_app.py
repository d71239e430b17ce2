"""The comparison server of bench/http_health.py: GET /api/health written on FastAPI as the
Python web framework form of the server would have it (cross-origin layer, then the
pretty-printing middleware outside it, the same 24 keys from the same sources), served by
uvicorn. Bench-only: needs fastapi and uvicorn.
"""

import json
import os
import time

from fastapi import FastAPI, Request
from fastapi.middleware.cors import CORSMiddleware
from starlette.middleware.base import BaseHTTPMiddleware
from starlette.responses import Response

import vantrel_anpr
from vantrel_anpr.vantrel_anpr_server_config import get_config_dir, load_config


class PrettyJSONMiddleware(BaseHTTPMiddleware):
    async def dispatch(self, request: Request, call_next):
        response = await call_next(request)
        if request.query_params.get("pretty", "true") == "false":
            return response
        if not response.headers.get("content-type", "").startswith("application/json"):
            return response
        body = b"".join([chunk async for chunk in response.body_iterator])
        try:
            text = json.dumps(json.loads(body), indent=2, ensure_ascii=False)
        except ValueError:
            return Response(body, status_code=response.status_code, headers=dict(response.headers))
        headers = {k: v for k, v in response.headers.items() if k not in ("content-length", "content-type")}
        return Response(text.encode(), status_code=response.status_code, headers=headers, media_type="application/json")


class State:
    def __init__(self, config):
        self.config = config
        self.start_time = time.time()
        self.detector = None
        self.ocr = None
        self.mmc = None
        self.default_region = "univ"
        self.request_count = 0
        self.error_count = 0
        self.mmc_quota_exhausted = False
        self.mmc_calls_today = 0
        self.mmc_daily_limit = 0


state = State(load_config(os.environ.get("BENCH_CONFIG") or None))
threads = state.config["server"].get("threads", 4)
app = FastAPI(title="Vantrel ANPR Server", version="1.0.0")
app.add_middleware(
    CORSMiddleware, allow_origins=["*"], allow_methods=["GET", "POST", "PUT", "DELETE", "OPTIONS"],
    allow_headers=["*"], expose_headers=["Mcp-Session-Id"])
app.add_middleware(PrettyJSONMiddleware)


@app.get("/api/health", tags=["Health"])
async def health(detailed: bool = False):
    try:
        sdk_version = vantrel_anpr.__version__
    except Exception:
        sdk_version = "unknown"
    models = state.config["models"]
    server = state.config.get("server", {})
    config_dir = get_config_dir()
    loaded = state.detector is not None and state.ocr is not None
    return {
        "server_id": "vantrel-anpr",
        "status": "ok" if loaded else "degraded",
        "version": "1.0.0",
        "sdk_version": sdk_version,
        "models_loaded": loaded,
        "uptime": round(time.time() - state.start_time, 2),
        "host": server.get("host", "127.0.0.1"),
        "port": server.get("port", 8000),
        "config_dir": str(config_dir),
        "db_path": state.config.get("storage", {}).get("database", str(config_dir / "server_history.db")),
        "started_by": os.environ.get("VANTREL_ANPR_STARTED_BY", "unknown"),
        "detector_version": models["detector_version"],
        "ocr_version": models["ocr_version"],
        "backend_requested": models.get("backend", "cpu"),
        "backend_active": getattr(state.detector, "backend", None) if state.detector is not None else None,
        "region": state.default_region,
        "requests_served": state.request_count,
        "errors": state.error_count,
        "threads": threads,
        "mmc_available": state.mmc is not None,
        "mmc_quota_exhausted": state.mmc_quota_exhausted,
        "mmc_calls_today": state.mmc_calls_today,
        "mmc_daily_limit": state.mmc_daily_limit,
        "mmc_remaining": max(state.mmc_daily_limit - state.mmc_calls_today, 0),
    }

"""The endpoints of bench/mounted_endpoint.py: a FastAPI application of a program's own, mounted at
/x on the recognition server (run as a script: `python fastapi_mounted_app.py PORT`) or on a
FastAPI application served by uvicorn (`root`). Besides a small JSON reply, bulk bodies: a 1 MB
`Response`, a 5 MB `FileResponse` and a 5 MB stream of 64 KB pieces. Bench-only: needs fastapi
and uvicorn.
"""

import os
import sys
import tempfile
from pathlib import Path

from fastapi import FastAPI
from fastapi.responses import FileResponse, Response, StreamingResponse

PIECE = os.urandom(64 * 1024)
MEGABYTE = PIECE * 16
FILE = Path(tempfile.gettempdir()) / "vantrel-bench-mounted-5mb.bin"
if not FILE.exists() or FILE.stat().st_size != 80 * len(PIECE):
    FILE.write_bytes(PIECE * 80)

api = FastAPI()


@api.get("/plates")
async def plates():
    return {"plates": [{"text": "AB123CD", "confidence": 97, "bbox": [100, 200, 300, 260]}]}


@api.get("/bulk/reply")
async def bulk_reply():
    return Response(MEGABYTE, media_type="application/octet-stream")


@api.get("/bulk/file")
async def bulk_file():
    return FileResponse(FILE, media_type="application/octet-stream")


@api.get("/bulk/stream")
async def bulk_stream():
    async def pieces():
        for _ in range(80):
            yield PIECE
    return StreamingResponse(pieces(), media_type="application/octet-stream")


root = FastAPI()
root.mount("/x", api)

if __name__ == "__main__":
    import vantrel_anpr.vantrel_anpr_server_app as server
    from vantrel_anpr.vantrel_anpr_server_config import get_default_config

    config = get_default_config()
    config["health"]["enabled"] = False
    config["mmc"]["enabled"] = False
    app = server.create_app(config)
    app.mount("/x", api)
    app.serve("127.0.0.1", int(sys.argv[1]))

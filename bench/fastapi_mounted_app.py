"""The endpoints of bench/mounted_endpoint.py: a FastAPI application of a program's own, mounted at
/x on the recognition server (run as a script: `python fastapi_mounted_app.py PORT`) or on a
FastAPI application served by uvicorn (`root`). Besides a small JSON reply, bulk bodies: a 1 MB
`Response`, a 5 MB `FileResponse` and a 5 MB stream of 64 KB pieces. Bench-only: needs fastapi
and uvicorn.

For bench/leaving_clients.py, endless streams that their clients leave: /leaving/spin never awaits,
/leaving/bursts/{n}?id= awaits once every n pieces and notes when its cleanup ran, which
/leaving/cleaned?id= tells; /leaving/held/{n} does the same while it holds the one slot of an
asyncio.Semaphore(1), as a download limited to one at a time. BENCH_GC_OFF=1 in the environment
turns the cycle collector off at import, so that only what is freed without it counts;
BENCH_CACHE=N makes the app hold an in-memory cache of N records (two tracked objects each), as a
program that keeps its data in memory does, and BENCH_FREEZE=1 then moves it out of the collector's
reach with gc.freeze(). BENCH_CYCLES=1 has the program make short-lived cycles all the time, as a
busy one does: a thread and a task on the serving loop (from the first GET /plates) each build
2,000 lists that hold themselves, then pause 0.5 ms; with BENCH_KEEP_CYCLES=1 the task keeps its
lists for 200 ms, as a program whose objects live a while does, so that its own collections of
every generation come. /leaving/relay/{n}?id= is /leaving/bursts/{n} relayed by a response whose
sending task closes its upstream, shielded from cancellation, for 0.2-1 s once the stream ends, as a
proxy does; /leaving/collector tells the full collections run so far, the share of 10 ms samples in
which the collector's first threshold read 0 (since the last ?reset=1) and the process's RSS.
"""

import asyncio
import collections
import gc
import os
import random
import sys
import tempfile
import threading
import time
from pathlib import Path

import anyio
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
    cycle_on_the_serving_loop()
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


# Request id -> time.monotonic() at which the cleanup of its stream of /leaving/bursts ran.
CLEANED = {}

if os.environ.get("BENCH_GC_OFF") == "1":
    gc.disable()
CACHE = [[n, f"AB{n:07d}", [n]] for n in range(int(os.environ.get("BENCH_CACHE", "0")))]
if os.environ.get("BENCH_FREEZE") == "1":
    gc.freeze()
ONE_AT_A_TIME = asyncio.Semaphore(1)


def make_cycles(made=None):
    for _ in range(2000):
        cycle = []
        cycle.append(cycle)
        if made is not None:
            made.append(cycle)


def cycles_on_a_thread():
    while True:
        make_cycles()
        time.sleep(0.0005)


async def cycles_on_the_loop():
    kept = collections.deque()
    keep = os.environ.get("BENCH_KEEP_CYCLES") == "1"
    while True:
        if keep:
            now = time.monotonic()
            kept.append((now, []))
            make_cycles(kept[-1][1])
            while now - kept[0][0] > 0.2:
                kept.popleft()
        else:
            make_cycles()
        await asyncio.sleep(0.0005)


CYCLING = []
if os.environ.get("BENCH_CYCLES") == "1":
    threading.Thread(target=cycles_on_a_thread, daemon=True).start()


def cycle_on_the_serving_loop():
    if os.environ.get("BENCH_CYCLES") == "1" and not CYCLING:
        CYCLING.append(asyncio.get_running_loop().create_task(cycles_on_the_loop()))


@api.api_route("/leaving/spin", methods=["GET", "HEAD"])
async def leaving_spin():
    async def pieces():
        while True:  # never awaits: the server alone decides when it stops
            yield PIECE
    return StreamingResponse(pieces(), media_type="application/octet-stream")


async def bursts(n):
    """Pieces without end, awaiting once every n of them."""
    count = 0
    while True:
        yield PIECE
        count += 1
        if count % n == 0:
            await asyncio.sleep(0)


async def noted_bursts(n, id):
    """bursts(n), noting in CLEANED when its cleanup ran."""
    try:
        async for piece in bursts(n):
            yield piece
    finally:
        CLEANED[id] = time.monotonic()


@api.get("/leaving/bursts/{n}")
async def leaving_bursts(n: int, id: str):
    return StreamingResponse(noted_bursts(n, id), media_type="application/octet-stream")


@api.get("/leaving/held/{n}")
async def leaving_held(n: int):
    async def pieces():
        async with ONE_AT_A_TIME:
            async for piece in bursts(n):
                yield piece
    return StreamingResponse(pieces(), media_type="application/octet-stream")


@api.get("/leaving/cleaned")
async def leaving_cleaned(id: str):
    return {"cleaned_at": CLEANED.get(id), "now": time.monotonic()}


class Relay(StreamingResponse):
    async def stream_response(self, send):
        try:
            await super().stream_response(send)
        finally:
            with anyio.CancelScope(shield=True):
                await anyio.sleep(random.uniform(0.2, 1.0))


@api.get("/leaving/relay/{n}")
async def leaving_relay(n: int, id: str):
    return Relay(noted_bursts(n, id), media_type="application/octet-stream")


FULL_COLLECTIONS = [0]
HELD_OFF = collections.Counter()


def note_collection(phase, info):
    if phase == "start" and info["generation"] == 2:
        FULL_COLLECTIONS[0] += 1


def sample_thresholds():
    while True:
        HELD_OFF[gc.get_threshold()[0] == 0] += 1
        time.sleep(0.01)


gc.callbacks.append(note_collection)
threading.Thread(target=sample_thresholds, daemon=True).start()


@api.get("/leaving/collector")
async def leaving_collector(reset: bool = False):
    with open("/proc/self/statm") as statm:
        rss = int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    reply = {"full_collections": FULL_COLLECTIONS[0], "rss": rss,
             "held_off": HELD_OFF[True] / max(1, sum(HELD_OFF.values()))}
    if reset:
        HELD_OFF.clear()
    return reply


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

"""The server's own work per recognition: everything process_image does around the pipeline call
(decoding the upload, the history row, the image files, the watch-list alerts, the log and the
event fan-out), as a ratio of the pipeline call on the same image.

A 1920x1080 JPEG with three plates is recognised with the realistic generated v16 models of
tests/support/realistic_models.py (a 640 detector of about 4.3 GFLOP and a v16 reader), with a
history database, a results folder, a watch-list entry that two plates match and one event-stream
subscriber. Each round times the pipeline call alone on the decoded frame, then process_image
on the upload; the difference is the server's own work. The pipeline call inside process_image
is timed too: the full picture and the thumbnail are encoded while it runs. The database and the images go to a memory file system by
default (--folder names another): each history write waits for the disk to confirm it, which
measures the disk rather than the server. The breakdown runs process_image with a pipeline that
answers at once with the same plates, adding one piece at a time: decoding and the fixed costs,
the history row, the image files, the alerts. Medians over the rounds.

    PYTHONPATH=tests python3 bench/server_recognition.py [--repeat 20] [--folder DIR]

Goal: server work / pipeline time at most 0.2.
"""

import argparse
import copy
import io
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from PIL import Image

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import vantrel_anpr  # noqa: E402
import vantrel_anpr.vantrel_anpr_server_app as server  # noqa: E402
from support.realistic_models import build_models  # noqa: E402
from vantrel_anpr.vantrel_anpr_server_db import ANPRDatabase  # noqa: E402

WIDTH, HEIGHT = 1920, 1080
PLATES = [(100, 200, 300, 260), (800, 500, 1000, 560), (1500, 900, 1700, 960)]


def frame_jpeg():
    rng = np.random.default_rng(0)
    coarse = Image.fromarray(rng.integers(0, 256, (18, 32, 3), dtype=np.uint8), "RGB").resize((WIDTH, HEIGHT))
    pixels = np.asarray(coarse).copy()
    pixels += rng.integers(0, 12, pixels.shape, dtype=np.uint8)  # some texture, as a camera gives
    for x1, y1, x2, y2 in PLATES:
        pixels[y1:y2, x1:x2] = 235
    out = io.BytesIO()
    Image.fromarray(pixels).save(out, "JPEG", quality=90)
    return out.getvalue()


class TimedPipeline:
    def __init__(self, inner):
        self.inner, self.times = inner, []

    def __call__(self, *args):
        start = time.perf_counter()
        out = self.inner(*args)
        self.times.append(time.perf_counter() - start)
        return out


def set_up(folder, db, images, watch):
    """The database and results folder of one configuration."""
    name = f"{int(db)}{int(images)}{int(watch)}"
    history = ANPRDatabase(str(folder / f"history_{name}.db")) if db else None
    results = (folder / f"results_{name}") if images else None
    if images:
        results.mkdir()
    if db and watch:
        history.add_watchlist("AB-123", "Stolen")
    return history, results


def use(configuration):
    server.state.db, server.state.results_dir = configuration


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=20)
    parser.add_argument("--folder", default="/dev/shm" if Path("/dev/shm").is_dir() else None)
    args = parser.parse_args()
    upload = frame_jpeg()
    folder = Path(tempfile.mkdtemp(prefix="vt-bench-server-", dir=args.folder))
    detector, reader = build_models(folder / "models", PLATES, WIDTH, HEIGHT, text="AB123")
    server.state.detector, server.state.ocr = detector, reader
    server._sse_subscribers.append(server.SubscriberQueue())
    real = TimedPipeline(vantrel_anpr.vantrel_anpr_from_cv2)
    sys.stdout = io.StringIO()  # the log lines
    frame = _decoded(upload)
    try:
        configurations = {name: set_up(folder, *flags) for name, flags in [
            ("decode and fixed costs", (False, False, False)), ("+ history row", (True, False, False)),
            ("+ image files", (True, True, False)), ("+ watch-list alerts", (True, True, True))]}
        vantrel_anpr.vantrel_anpr_from_cv2 = real
        use(configurations["+ watch-list alerts"])
        for _ in range(2):
            server.process_image(upload, "bench")
        real.times.clear()
        alone, totals = [], []
        for _ in range(args.repeat):
            start = time.perf_counter()
            output = real.inner(detector, reader, frame, None)
            alone.append(time.perf_counter() - start)
            start = time.perf_counter()
            server.process_image(upload, "bench")
            totals.append(time.perf_counter() - start)

        vantrel_anpr.vantrel_anpr_from_cv2 = lambda *a: copy.deepcopy(output)
        times = {name: [] for name in configurations}
        for _ in range(args.repeat):
            for name, configuration in configurations.items():
                use(configuration)
                start = time.perf_counter()
                server.process_image(upload, "bench")
                times[name].append(time.perf_counter() - start)
        steps = {name: statistics.median(values) for name, values in times.items()}
    finally:
        sys.stdout = sys.__stdout__
        vantrel_anpr.vantrel_anpr_from_cv2 = real.inner
        shutil.rmtree(folder, ignore_errors=True)
    pipeline = statistics.median(alone)
    own = statistics.median(total - by_itself for total, by_itself in zip(totals, alone))
    inside = statistics.median(real.times)
    print(f"1920x1080 JPEG ({len(upload) // 1024} KiB), 3 plates that all match the watch list, v16 640 detector "
          f"(~4.3 GFLOP) + v16 reader; files in {folder.parent}; medians of {args.repeat}")
    print(f"pipeline call alone (vantrel_anpr_from_cv2): {pipeline * 1e3:8.2f} ms")
    print(f"process_image                              : {statistics.median(totals) * 1e3:8.2f} ms")
    print(f"server's own work (process_image - alone)  : {own * 1e3:8.2f} ms   ratio {own / pipeline:.3f} (goal <= 0.2)")
    print(f"  the pipeline call inside process_image   : {inside * 1e3:8.2f} ms (the picture's files are encoded "
          f"meanwhile)")
    print("breakdown, with a pipeline that answers at once (nothing overlaps the encoding):")
    previous = 0.0
    for name, value in steps.items():
        print(f"  {name:<41}: {(value - previous) * 1e3:8.2f} ms")
        previous = value
    print(f"  {'total':<41}: {previous * 1e3:8.2f} ms   ratio {previous / pipeline:.3f}")


def _decoded(upload):
    rgb = np.asarray(Image.open(io.BytesIO(upload)).convert("RGB"))
    return np.ascontiguousarray(rgb[:, :, ::-1])


if __name__ == "__main__":
    main()

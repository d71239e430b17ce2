"""Recognition against the model runs it is made of, on generated models of realistic cost.

A 1920x1080 frame with three plates, the v16 detector (640, about 4.3 GFLOP) and the v16 reader
(64x256, about 0.9 GFLOP a crop) of tests/support/realistic_models.py. Printed side by side, all
timed in the same interleaved rounds (every round runs every measurement once, in a new random
order, each after a pause of 0.1 s, the two sides of each ratio next to each other); times are
medians over the rounds, ratios the medians of the rounds' own ratios, so that bursts of load
from elsewhere on the machine weigh on both sides of a ratio alike:

  model runs alone   the detector's session.run on a ready tensor, and the reader's session.run
                     on each of three ready crop tensors, each measured on its own; the faster of
                     two configurations counts: ONNX Runtime's defaults, and the session options
                     of the package's own models
  one-call function  vantrel_anpr_from_cv2(detector, reader, frame)         goal <= 1.10 x runs
  detector call      detector.detector(frame)                               goal <= 1.05 x its run
  plain pipeline     the same steps with Pillow, numpy and onnxruntime (default sessions), as a
                     Python developer would write them                     goal >= 3 x ours
  forked child       the one-call function in a child made by os.fork() once the models were
                     loaded, on the models it inherited, against the same in this process
                                                                            goal <= 1.05 x
                     and, for comparison, the model runs of ONNX Runtime's own sessions as the
                     child inherited them (their thread pools' threads are not in the child)
  vt-anpr read       `vt-anpr read FOLDER` of N JPEG files of the frame, run in this process
                     through the real model store (a local model server, a throw-away home),
                     per image, against vantrel_anpr_from_image_file on the same files with
                     models built beforehand                                goal <= 1.15 x

    python3 bench/recognition_speed.py [--rounds 30] [--images 20]
        [--cores 0,1] [--beside]

--cores limits this process (and the process beside it) to the listed cores; --beside runs a
second recognition process (the one-call function in a loop, same models) during every
measurement, so both sides of each ratio are measured under that load.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

PLATES = [(100, 200, 300, 260), (800, 500, 1000, 560), (1500, 900, 1700, 960)]
FRAME_W, FRAME_H = 1920, 1080
TEXT = "AB123"
CONF, IOU, END_ID = 0.25, 0.5, 3


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--images", type=int, default=20, help="images in the folder that vt-anpr read reads")
    parser.add_argument("--cores", help="comma-separated cores this process may use (default: all)")
    parser.add_argument("--beside", action="store_true", help="run a second recognition process meanwhile")
    parser.add_argument("--load-only", help=argparse.SUPPRESS)  # model folder: be the process beside
    return parser.parse_args()


ARGS = parse_args()
if ARGS.cores:
    # Before numpy and ONNX Runtime start their threads, so they see the cores they may use.
    os.sched_setaffinity(0, {int(c) for c in ARGS.cores.split(",")})

import numpy as np  # noqa: E402
import onnxruntime  # noqa: E402
from PIL import Image, ImageDraw  # noqa: E402

from support import realistic_models as rm  # noqa: E402
from support.reader_models import DEFAULT_VOCAB  # noqa: E402


def draw_frame():
    """A street-like 1920x1080 picture (smooth areas, edges, three plates) as blue-green-red."""
    rng = np.random.default_rng(0)
    image = Image.new("RGB", (FRAME_W, FRAME_H), (150, 185, 220))
    draw = ImageDraw.Draw(image)
    for _ in range(60):
        x, y = int(rng.integers(0, FRAME_W - 200)), int(rng.integers(100, FRAME_H - 100))
        w, h = int(rng.integers(80, 400)), int(rng.integers(40, 300))
        draw.rectangle([x, y, x + w, y + h], fill=tuple(int(v) for v in rng.integers(20, 235, 3)))
    for x1, y1, x2, y2 in PLATES:
        draw.rectangle([x1, y1, x2, y2], fill=(245, 245, 245), outline=(10, 10, 10), width=3)
        draw.text((x1 + 20, y1 + 15), TEXT, fill=(0, 0, 0))
    rgb = np.asarray(image).astype(np.int16) + rng.integers(-6, 7, (FRAME_H, FRAME_W, 3))
    return np.ascontiguousarray(np.clip(rgb, 0, 255).astype(np.uint8)[:, :, ::-1])


def default_options():
    """ONNX Runtime's defaults. Under --cores, with as many intra-op threads as there are cores:
    by default ONNX Runtime pins one thread to each core of the machine, outside the limit."""
    options = onnxruntime.SessionOptions()
    if ARGS.cores:
        options.intra_op_num_threads = len(os.sched_getaffinity(0))
    return options


def session_options(kind, detector):
    """ONNX Runtime's defaults, or the options of the package's own sessions (those of the
    detector's session; the readers use the same)."""
    if kind == "default":
        return default_options()
    return detector.session.get_session_options()


class PlainPipeline:
    """The same recognition written with Pillow, numpy and onnxruntime."""

    def __init__(self, detector_bytes, reader_bytes):
        cpu = ["CPUExecutionProvider"]
        self.detector = onnxruntime.InferenceSession(detector_bytes, default_options(), providers=cpu)
        self.reader = onnxruntime.InferenceSession(reader_bytes, default_options(), providers=cpu)

    def detect(self, frame):
        height, width = frame.shape[:2]
        resized = np.asarray(Image.fromarray(frame).resize((rm.DETECTOR_SIZE, rm.DETECTOR_SIZE), Image.BILINEAR))
        tensor = np.ascontiguousarray((resized[:, :, ::-1].astype(np.float32) / 255.0).transpose(2, 0, 1)[None])
        rows = self.detector.run(None, {"images": tensor})[0][0]
        rows = rows[rows[:, 4] >= CONF]
        cx, cy, w, h = (rows[:, i].astype(np.float64) for i in range(4))
        boxes = np.stack([(cx - w / 2) * width, (cy - h / 2) * height, (cx + w / 2) * width,
                          (cy + h / 2) * height], 1).astype(np.float32)
        boxes = np.clip(boxes, 0, [width, height, width, height])
        valid = (boxes[:, 2] > boxes[:, 0]) & (boxes[:, 3] > boxes[:, 1])
        boxes, scores = boxes[valid], rows[valid, 4]
        return [(boxes[i], float(scores[i])) for i in self.nms(boxes, scores)]

    @staticmethod
    def nms(boxes, scores):
        order, keep = np.argsort(-scores, kind="stable"), []
        areas = (boxes[:, 2] - boxes[:, 0]) * (boxes[:, 3] - boxes[:, 1])
        while order.size:
            i, rest = order[0], order[1:]
            keep.append(int(i))
            w = np.clip(np.minimum(boxes[i, 2], boxes[rest, 2]) - np.maximum(boxes[i, 0], boxes[rest, 0]), 0, None)
            h = np.clip(np.minimum(boxes[i, 3], boxes[rest, 3]) - np.maximum(boxes[i, 1], boxes[rest, 1]), 0, None)
            order = rest[w * h / (areas[i] + areas[rest] - w * h) <= IOU]
        return keep

    def read(self, crop):
        resized = np.asarray(Image.fromarray(crop).resize((rm.READER_WIDTH, rm.READER_HEIGHT), Image.BILINEAR))
        batch = np.ascontiguousarray((resized[:, :, ::-1].astype(np.float32) / 255.0).transpose(2, 0, 1)[None])
        logits = self.reader.run(None, {"pixel_values": batch})[0][0]
        probs = np.exp(logits - logits.max(axis=1, keepdims=True))
        probs /= probs.sum(axis=1, keepdims=True)
        text, confidence = [], np.float32(1.0)
        for position in probs:
            idx = int(np.argmax(position))
            confidence *= position[idx]
            if idx == END_ID:
                break
            if 2 < idx < len(DEFAULT_VOCAB):
                text.append(DEFAULT_VOCAB[idx])
        return "".join(text), int(float(confidence) * 100.0)

    def __call__(self, frame):
        started = time.time()
        detections = self.detect(frame)
        detector_seconds, reader_seconds, results = time.time() - started, 0.0, []
        for box, score in detections:
            x1, y1, x2, y2 = (int(v) for v in box)
            crop = frame[y1:y2, x1:x2]
            if crop.size == 0:
                continue
            begin = time.time()
            text, conf = self.read(crop)
            reader_seconds += time.time() - begin
            results.append({"ocr": text, "ocr_conf": conf, "ltrb": [x1, y1, x2, y2], "ltrb_conf": int(score * 100)})
        return {"results": results, "ltrb_proc_sec": round(detector_seconds, 2),
                "ocr_proc_sec": round(reader_seconds, 2)}


def serve_models(folder, detector_path, reader_files):
    """The generated models under the model store's names, in a folder a model server serves."""
    (folder / "v16").mkdir(parents=True, exist_ok=True)
    for source, name in [(detector_path, "vantrel_anpr_d_v16_640p_fp32.dat"),
                         (reader_files.model, "vantrel_anpr_r_v16_fp32.dat"),
                         (reader_files.config, "vantrel_anpr_r_v16_fp32_config.dat")]:
        (folder / "v16" / name).write_bytes(Path(source).read_bytes())


def run_read(cli, folder):
    """`vt-anpr read FOLDER` in this process; returns its console output."""
    saved = sys.argv
    sys.argv = ["vt-anpr", "read", str(folder)]
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out):
            cli.main()
    finally:
        sys.argv = saved
    return out.getvalue()


def timed_rounds(groups, rounds, pause=0.1):
    """Seconds of each named function in each of `rounds` rounds. A round takes the groups in a
    new random order and runs the functions of each group back to back, also in a random order,
    each after a pause: the two sides of a ratio, being in one group, meet the same load on the
    machine. The pause outlasts the after-effects of one call on the next (sessions with ONNX
    Runtime's default options keep their threads spinning for about 50 ms after a run)."""
    measurements = {name: function for group in groups for name, function in group.items()}
    for function in measurements.values():
        function()
    times = {name: [] for name in measurements}
    order = [list(group) for group in groups]
    rng = random.Random(0)
    for _ in range(rounds):
        rng.shuffle(order)
        for names in order:
            rng.shuffle(names)
            for name in names:
                time.sleep(pause)
                start = time.perf_counter()
                measurements[name]()
                times[name].append(time.perf_counter() - start)
    return {name: np.array(values) for name, values in times.items()}


def ratio(numerator, denominator):
    """The median over the rounds of one side divided by the other, each round's pair measured
    next to each other, and, for comparison, the ratio of the two sides' fastest times (what the
    code costs when nothing else on the machine gets in the way)."""
    return f"x{np.median(numerator / denominator):.3f} (fastest x{numerator.min() / denominator.min():.3f})"


def build(folder):
    detector, reader = rm.build_models(folder, PLATES, FRAME_W, FRAME_H, text=TEXT)
    return detector, reader


def load_only(folder):
    """The process beside: recognises the frame until its standard input closes."""
    import threading

    from vantrel_anpr.vantrel_anpr_sdk import vantrel_anpr_from_cv2

    detector, reader = build(Path(folder))
    frame = draw_frame()
    done = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    vantrel_anpr_from_cv2(detector, reader, frame)
    print("ready", flush=True)
    deadline = time.monotonic() + 3600
    while not done.is_set() and time.monotonic() < deadline:
        vantrel_anpr_from_cv2(detector, reader, frame)


class ForkedChild:
    """A child made by os.fork(): each call has it run one of `work` (by name) on what it inherited
    and waits until it has."""

    def __init__(self, work):
        self.names = list(work)
        ask_read, self.ask = os.pipe()
        self.told, tell_write = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            status = 1
            try:
                while (asked := os.read(ask_read, 1)) != b"q":
                    work[self.names[asked[0]]]()
                    os.write(tell_write, b".")
                status = 0
            finally:
                os._exit(status)
        os.close(ask_read)
        os.close(tell_write)

    def runs(self, name):
        asked = bytes([self.names.index(name)])

        def run():
            os.write(self.ask, asked)
            if os.read(self.told, 1) != b".":
                raise RuntimeError("the forked child failed")
        return run

    def close(self):
        os.write(self.ask, b"q")
        os.waitpid(self.pid, 0)


@contextlib.contextmanager
def process_beside(enabled, folder):
    if not enabled:
        yield
        return
    child = subprocess.Popen([sys.executable, __file__, "--load-only", str(folder)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, env=os.environ.copy())
    try:
        if child.stdout.readline().strip() != "ready":
            raise RuntimeError("the recognition process beside did not start")
        yield
    finally:
        child.stdin.close()
        try:
            child.wait(timeout=30)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


def main():
    if ARGS.load_only:
        load_only(ARGS.load_only)
        return
    work = Path(tempfile.mkdtemp(prefix="recognition-speed-"))
    os.environ["HOME"] = str(work / "home")
    (work / "home").mkdir()
    os.environ.pop("VANTREL_VERBOSE", None)
    os.environ.pop("VANTREL_ANPR_SKIP_UPDATE", None)

    from support.model_server import ModelServer
    from vantrel_anpr import vantrel_anpr_cli
    from vantrel_anpr.vantrel_anpr_sdk import vantrel_anpr_from_cv2, vantrel_anpr_from_image_file

    detector, reader = build(work / "models")
    detector_path, reader_files = rm.write_models(work / "models", PLATES, FRAME_W, FRAME_H, TEXT)
    detector_bytes, reader_bytes = Path(detector_path).read_bytes(), Path(reader_files.model).read_bytes()
    serve_models(work / "served", detector_path, reader_files)

    frame = draw_frame()
    folder = work / "images"
    folder.mkdir()
    for i in range(ARGS.images):
        Image.fromarray(frame[:, :, ::-1]).save(folder / f"frame{i:03d}.jpg", quality=90)
    files = sorted(str(p) for p in folder.iterdir())
    frame = np.ascontiguousarray(np.asarray(Image.open(files[0]).convert("RGB"))[:, :, ::-1])

    plain = PlainPipeline(detector_bytes, reader_bytes)
    cpu = ["CPUExecutionProvider"]
    sessions = {}
    for kind in ("default", "package"):
        sessions[kind] = (
            onnxruntime.InferenceSession(detector_bytes, session_options(kind, detector), providers=cpu),
            onnxruntime.InferenceSession(reader_bytes, session_options(kind, detector), providers=cpu))
    detector_tensor = detector._preprocess(frame)
    crop_tensors = [
        np.ascontiguousarray((np.asarray(Image.fromarray(frame[y1:y2, x1:x2]).resize(
            (rm.READER_WIDTH, rm.READER_HEIGHT), Image.BILINEAR)).astype(np.float32) / 255.0).transpose(2, 0, 1)[None])
        for x1, y1, x2, y2 in PLATES]

    ours = vantrel_anpr_from_cv2(detector, reader, frame)
    reference = plain(frame)
    assert [(r["ocr"], r["ltrb"]) for r in ours["results"]] == [(TEXT, list(p)) for p in PLATES], ours
    assert [(r["ocr"], r["ltrb"]) for r in reference["results"]] == [(r["ocr"], r["ltrb"]) for r in ours["results"]]

    def detector_run(kind):
        session = sessions[kind][0]
        return lambda: session.run(None, {"images": detector_tensor})

    def reader_runs(kind):
        session = sessions[kind][1]
        return lambda: [session.run(None, {"pixel_values": tensor}) for tensor in crop_tensors]

    def read_folder():
        text = run_read(vantrel_anpr_cli, folder)
        assert text.endswith(f"\nTotal: {3 * ARGS.images} plates from {ARGS.images} images\n"), text

    def file_function():
        for path in files:
            vantrel_anpr_from_image_file(detector, reader, path)

    def inherited_runs():
        detector_run("package")()
        reader_runs("package")()

    child = ForkedChild({"one-call": lambda: vantrel_anpr_from_cv2(detector, reader, frame),
                         "inherited runs": inherited_runs})
    with ModelServer(work / "served") as server:
        os.environ["VANTREL_MODEL_SERVER_URL"] = server.url
        read_folder()  # fills the cache: the measured runs check for updates, as every later run does
        with process_beside(ARGS.beside, work / "beside"):
            load_before = os.getloadavg()[0]
            t = timed_rounds([{
                "detector run default": detector_run("default"),
                "detector run package": detector_run("package"),
                "reader runs default": reader_runs("default"),
                "reader runs package": reader_runs("package"),
                "one-call": lambda: vantrel_anpr_from_cv2(detector, reader, frame),
                "detector call": lambda: detector.detector(frame),
                "plain": lambda: plain(frame),
                "forked one-call": child.runs("one-call"),
                "forked inherited runs": child.runs("inherited runs"),
            }, {
                "read folder": read_folder,
                "file function": file_function,
            }], ARGS.rounds)
            load_after = os.getloadavg()[0]
    child.close()

    def best(kind):
        # The faster configuration by its median; its own rounds are the reference.
        return min((t[f"{kind} default"], t[f"{kind} package"]), key=np.median)

    detector_alone, readers_alone = best("detector run"), best("reader runs")
    alone = detector_alone + readers_alone
    n = ARGS.images
    read_per_image, file_per_image = t["read folder"] / n, t["file function"] / n
    ms = lambda seconds: f"{np.median(seconds) * 1e3:8.2f} ms"  # noqa: E731
    print(f"{len(os.sched_getaffinity(0))} cores{' + a recognition process beside' if ARGS.beside else ''}, "
          f"load {load_before:.1f} to {load_after:.1f}; medians of {ARGS.rounds} rounds, ratios the medians "
          f"of the rounds' ratios")
    print(f"model runs alone               {ms(alone)}  detector {ms(detector_alone).strip()} "
          f"(default {ms(t['detector run default']).strip()}, package {ms(t['detector run package']).strip()}), "
          f"3 reader runs {ms(readers_alone).strip()} (default {ms(t['reader runs default']).strip()}, "
          f"package {ms(t['reader runs package']).strip()})")
    print(f"vantrel_anpr_from_cv2          {ms(t['one-call'])}  {ratio(t['one-call'], alone)} "
          f"the model runs (goal <= 1.10)")
    print(f"detector(frame)                {ms(t['detector call'])}  {ratio(t['detector call'], detector_alone)} "
          f"its run (goal <= 1.05)")
    print(f"plain Pillow+numpy+onnxruntime {ms(t['plain'])}  {ratio(t['plain'], t['one-call'])} "
          f"ours (goal >= 3)")
    print(f"forked child, one-call         {ms(t['forked one-call'])}  {ratio(t['forked one-call'], t['one-call'])} "
          f"the same in this process (goal <= 1.05); ONNX Runtime's inherited sessions' runs "
          f"{ms(t['forked inherited runs']).strip()}, {ratio(t['forked inherited runs'], t['forked one-call'])} ours")
    print(f"vt-anpr read, per image        {ms(read_per_image)}  {ratio(read_per_image, file_per_image)} "
          f"vantrel_anpr_from_image_file per image ({ms(file_per_image).strip()}; goal <= 1.15), {n} images")


if __name__ == "__main__":
    main()

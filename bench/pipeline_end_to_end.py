"""End-to-end recognition of a 1920x1080 frame with three plates, on generated models.

The detector (v16, 640) and the reader (v16, one crop per call, 64x256 input) are generated
with enough convolutions to take the time of small real networks. Printed:
  the model runs alone: the detector's session.run on a ready tensor plus the reader's
    session.run on each of the three ready crop tensors;
  vantrel_anpr_from_cv2(detector, reader, frame) and its ratio to the model runs (goal <= 1.05);
  where the rest goes: the detector call and the reader calls on their own and one after the
    other (back to back they cost more than the sum), and what the pipeline itself adds around
    them (crops, image objects, records), also measured alone with models that answer at once
    (steady on a busy machine, where the model runs vary a lot);
  a plain Python implementation of the same steps (Pillow resizing, numpy normalisation, numpy
    box decoding and overlap suppression, onnxruntime, numpy decoding), as a ratio to ours.
The functions are timed in shuffled turns and medians are reported, so load changes on the
machine hit all of them alike.

    PYTHONPATH=python:tests python3 bench/pipeline_end_to_end.py [--repeat 30]
"""

import argparse
import json
import random
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import onnxruntime
from PIL import Image

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from reader_batch import HEIGHT, T, V, WIDTH, conv_model  # noqa: E402
from support import reader_models  # noqa: E402
from support.detector_models import save, single_pass_model, single_pass_rows  # noqa: E402

PLATES = [(100, 200, 300, 260), (800, 500, 1000, 560), (1500, 900, 1700, 960)]
FRAME_W, FRAME_H, DET_SIZE = 1920, 1080, 640
MEAN = np.array([0.485, 0.456, 0.406], np.float32)
STD = np.array([0.229, 0.224, 0.225], np.float32)
CONF, IOU, END_ID = 0.25, 0.5, reader_models.END_ID


def medians(functions, repeat, settle=0.02):
    """Median time of each function. Every round runs all functions in a new random order, each
    after a short pause: a call runs measurably slower right after another heavy call (worker
    threads of the sessions still spinning), and shuffling spreads that over all of them."""
    for function in functions:
        function()
    times = [[] for _ in functions]
    order = list(range(len(functions)))
    rng = random.Random(0)
    for _ in range(repeat):
        rng.shuffle(order)
        for index in order:
            function, bucket = functions[index], times[index]
            time.sleep(settle)
            start = time.perf_counter()
            function()
            bucket.append(time.perf_counter() - start)
    return [float(np.median(bucket)) for bucket in times]


def build_models(folder):
    rows = single_pass_rows(PLATES, FRAME_W, FRAME_H)
    detector_path = save(single_pass_model(DET_SIZE, rows, load=2), folder / "detector.onnx")
    reader_path = folder / "reader.onnx"
    reader_path.write_bytes(conv_model().SerializeToString())
    vocab = reader_models.DEFAULT_VOCAB + [f"x{i}" for i in range(V - len(reader_models.DEFAULT_VOCAB))]
    config_path = folder / "reader_config.json"
    config_path.write_text(json.dumps(reader_models.reader_config(vocab=vocab, input_size=(HEIGHT, WIDTH))))
    return detector_path, reader_path, config_path, vocab


class PlainPythonPipeline:
    """The same steps written with Pillow, numpy and onnxruntime."""

    def __init__(self, detector_session, reader_session, vocab):
        self.detector_session, self.reader_session, self.vocab = detector_session, reader_session, vocab

    def detect(self, frame):
        height, width = frame.shape[:2]
        resized = np.asarray(Image.fromarray(frame).resize((DET_SIZE, DET_SIZE), Image.BILINEAR))
        rgb = resized[:, :, ::-1].astype(np.float32) / 255.0
        tensor = np.ascontiguousarray(((rgb - MEAN) / STD).transpose(2, 0, 1)[None], dtype=np.float32)
        rows = self.detector_session.run(None, {"images": tensor})[0][0]
        rows = rows[rows[:, 4] >= CONF]
        cx, cy, w, h = (rows[:, i].astype(np.float64) for i in range(4))
        boxes = np.stack([(cx - w / 2) * width, (cy - h / 2) * height, (cx + w / 2) * width, (cy + h / 2) * height], 1)
        boxes = boxes.astype(np.float32)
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
            x1 = np.maximum(boxes[i, 0], boxes[rest, 0])
            y1 = np.maximum(boxes[i, 1], boxes[rest, 1])
            x2 = np.minimum(boxes[i, 2], boxes[rest, 2])
            y2 = np.minimum(boxes[i, 3], boxes[rest, 3])
            overlap = np.clip(x2 - x1, 0, None) * np.clip(y2 - y1, 0, None)
            order = rest[overlap / (areas[i] + areas[rest] - overlap) <= IOU]
        return keep

    def read(self, crop):
        resized = np.asarray(Image.fromarray(crop).resize((WIDTH, HEIGHT), Image.BILINEAR))
        batch = (resized[:, :, ::-1].astype(np.float32) / 255.0).transpose(2, 0, 1)[None]
        logits = self.reader_session.run(None, {"pixel_values": np.ascontiguousarray(batch)})[0][0]
        probs = np.exp(logits - logits.max(axis=1, keepdims=True))
        probs /= probs.sum(axis=1, keepdims=True)
        text, confidence = [], np.float32(1.0)
        for position in probs:
            idx = int(np.argmax(position))
            confidence *= position[idx]
            if idx == END_ID:
                break
            if idx > 2 and idx < len(self.vocab):
                text.append(self.vocab[idx])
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
        return {"results": results, "ltrb_proc_sec": round(detector_seconds, 2), "ocr_proc_sec": round(reader_seconds, 2)}


class InstantDetector:
    def __init__(self, detections):
        self.detections = detections

    def detector(self, image):
        return self.detections


class InstantReader:
    def predict(self, image):
        return ("AB123", 90)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=30)
    args = parser.parse_args()

    detector_path, reader_path, config_path, vocab = build_models(Path(tempfile.mkdtemp(prefix="pipeline-bench-")))
    import vantrel_anpr.vantrel_anpr_p as store
    from vantrel_anpr import vantrel_anpr_d_v16, vantrel_anpr_r_v16
    from vantrel_anpr.vantrel_anpr_sdk import vantrel_anpr_from_cv2

    vantrel_anpr_d_v16.download_anpr_detector_v16_model = lambda stem: str(detector_path)
    store.download_anpr_ocr_v16_model = lambda name: [str(reader_path), str(config_path)]
    detector = vantrel_anpr_d_v16.vt_anpr_detector_v16("640p_fp32", "cpu")
    reader = vantrel_anpr_r_v16.vt_anpr_ocr_v16("fp32", "univ", "cpu")
    reader_session = onnxruntime.InferenceSession(reader_path.read_bytes(), providers=["CPUExecutionProvider"])
    plain = PlainPythonPipeline(detector.session, reader_session, vocab)

    frame = np.random.default_rng(0).integers(0, 256, (FRAME_H, FRAME_W, 3), dtype=np.uint8)
    output = vantrel_anpr_from_cv2(detector, reader, frame)
    reference = plain(frame)
    assert [r["ltrb"] for r in output["results"]] == [list(p) for p in PLATES], output
    assert sorted(r["ltrb"] for r in reference["results"]) == sorted(r["ltrb"] for r in output["results"]), reference

    detector_tensor = detector._preprocess(frame)
    crop_tensor = np.zeros((1, 3, HEIGHT, WIDTH), np.float32)
    crops = [Image.fromarray(frame[y1:y2, x1:x2]) for x1, y1, x2, y2 in PLATES]

    def detector_run():
        detector.session.run(None, {"images": detector_tensor})

    def reader_runs():
        for _ in PLATES:
            reader_session.run(None, {"pixel_values": crop_tensor})

    def reader_calls():
        for crop in crops:
            reader.predict(crop)

    def model_calls():
        detector.detector(frame)
        reader_calls()

    instant_detector, instant_reader = InstantDetector(detector.detector(frame)), InstantReader()
    detector_alone, reader_alone, detector_call, reader_call, calls, ours, python, own = medians(
        [detector_run, reader_runs, lambda: detector.detector(frame), reader_calls, model_calls,
         lambda: vantrel_anpr_from_cv2(detector, reader, frame), lambda: plain(frame),
         lambda: vantrel_anpr_from_cv2(instant_detector, instant_reader, frame)],
        args.repeat,
    )
    alone = detector_alone + reader_alone
    print(f"1920x1080 frame, 3 plates, v16 detector 640 + v16 reader {HEIGHT}x{WIDTH} (T={T}, V={V}), "
          f"median of {args.repeat}")
    print(f"model runs alone (session.run)  : {alone * 1e3:8.2f} ms "
          f"(detector {detector_alone * 1e3:.2f} ms, 3 reader runs {reader_alone * 1e3:.2f} ms)")
    print(f"vantrel_anpr_from_cv2           : {ours * 1e3:8.2f} ms   ratio x{ours / alone:.3f} (goal <= 1.05)")
    print(f"  detector(frame) alone         : {detector_call * 1e3:8.2f} ms   x{detector_call / detector_alone:.3f} its run")
    print(f"  3 x reader.predict(crop) alone: {reader_call * 1e3:8.2f} ms   x{reader_call / reader_alone:.3f} their runs")
    print(f"  detector then readers in turn : {calls * 1e3:8.2f} ms   (the same calls without the pipeline)")
    print(f"  pipeline's own work           : {(ours - calls) * 1e3:8.2f} ms "
          f"({100 * (ours - calls) / alone:+.1f} % of the model runs)")
    print(f"  pipeline alone, instant models: {own * 1e3:8.3f} ms ({100 * own / alone:.2f} % of the model runs)")
    print(f"plain Python (Pillow+numpy+ort) : {python * 1e3:8.2f} ms   ratio python/ours x{python / ours:.3f}")


if __name__ == "__main__":
    main()

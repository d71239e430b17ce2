"""A detector call against session.run alone, on the same generated 640 model.

The model carries a few convolutions (support.detector_models, `load`) so that its run time is
that of a small real network rather than of a constant. Three timings are printed:
  session.run on a ready tensor (the network alone),
  detector(frame) for a 1920x1080 frame (preprocessing + run + post-processing + nms),
  detector(frame) less its own preprocessing (what the call adds around the network),
  post-processing with nms alone.
On a busy machine the numbers drift: ONNX Runtime's spinning worker threads and the
resampler's threads compete for the same cores right after each run.

    PYTHONPATH=python:tests python3 bench/detector_call.py
"""

import tempfile
import time
from pathlib import Path

import numpy as np

import vantrel_anpr.vantrel_anpr_d_v16 as d16
from support.detector_models import save, single_pass_model, single_pass_rows

PLATES = [(100, 200, 300, 260), (500, 400, 700, 460), (900, 100, 1100, 160)]


def medians(fns, repeat=40):
    """Median time of each function, the functions called in turn so drift hits all alike."""
    for fn in fns:
        fn()
    times = [[] for _ in fns]
    for _ in range(repeat):
        for fn, bucket in zip(fns, times):
            start = time.perf_counter()
            fn()
            bucket.append(time.perf_counter() - start)
    return [sorted(bucket)[len(bucket) // 2] for bucket in times]


def main():
    rows = single_pass_rows(PLATES, 1920, 1080)
    path = save(single_pass_model(640, rows, load=2), Path(tempfile.mkdtemp()) / "model.onnx")
    d16.download_anpr_detector_v16_model = lambda stem: str(path)
    detector = d16.vt_anpr_detector_v16("640p_fp32", "cpu")
    session = detector.session  # the detector's own session: same model, same thread pool
    frame = np.random.default_rng(0).integers(0, 256, (1080, 1920, 3), dtype=np.uint8)
    tensor = detector._preprocess(frame)
    input_name = session.get_inputs()[0].name
    output_name = session.get_outputs()[0].name
    assert len(detector.detector(frame)) == 3

    output = session.run([output_name], {input_name: tensor})[0]
    run, call, pre, post = medians([
        lambda: session.run([output_name], {input_name: tensor}),
        lambda: detector.detector(frame),
        lambda: detector._preprocess(frame),
        lambda: detector._postprocess(output, (1080, 1920)),
    ])
    print(f"session.run alone: {run * 1e3:.2f} ms")
    print(f"detector(frame):   {call * 1e3:.2f} ms  ratio x{call / run:.3f} (overhead {100 * (call / run - 1):.1f} %)")
    print(f"  of which preprocessing {pre * 1e3:.2f} ms; the rest adds {100 * ((call - pre) / run - 1):.1f} % "
          f"to session.run (goal <= 5 %)")
    print(f"  post-processing with nms alone: {post * 1e3:.3f} ms ({100 * post / run:.2f} % of session.run)")


if __name__ == "__main__":
    main()

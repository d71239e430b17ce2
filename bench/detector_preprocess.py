"""Detector preprocessing of a 1920x1080 frame to a 640x640 input tensor: the detector's fused
resample + normalisation against Pillow's resize followed by numpy normalisation.

    PYTHONPATH=tests python3 bench/detector_preprocess.py
"""

import tempfile
import time
from pathlib import Path

import numpy as np

from support.detector_models import save, single_pass_model
from support.preprocess_reference import reference


def best_of(fn, repeat=30):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times), sorted(times)[len(times) // 2]


def detector(module_name, factory, name, store_operation):
    import importlib

    module = importlib.import_module(module_name)
    path = save(single_pass_model(640), Path(tempfile.mkdtemp()) / "model.onnx")
    setattr(module, store_operation, lambda stem: str(path))
    return getattr(module, factory)(name, "cpu")


def main():
    frame = np.random.default_rng(0).integers(0, 256, (1080, 1920, 3), dtype=np.uint8)
    cases = [
        ("v14 (mean/std)", detector("vantrel_anpr.vantrel_anpr_d_v14", "vt_anpr_detector_v14", "pico_640p_fp32", "download_anpr_detector_v14_model"), True),
        ("v16", detector("vantrel_anpr.vantrel_anpr_d_v16", "vt_anpr_detector_v16", "640p_fp32", "download_anpr_detector_v16_model"), False),
    ]
    for label, det, mean_std in cases:
        assert np.array_equal(det._preprocess(frame), reference(frame, 640, mean_std))
        ours, ours_med = best_of(lambda: det._preprocess(frame))
        ref, ref_med = best_of(lambda: reference(frame, 640, mean_std))
        print(f"{label}: detector {ours * 1e3:.2f} ms (median {ours_med * 1e3:.2f}), "
              f"Pillow + numpy {ref * 1e3:.2f} ms (median {ref_med * 1e3:.2f}), "
              f"speed-up x{ref / ours:.1f} (goal >= 5)")


if __name__ == "__main__":
    main()

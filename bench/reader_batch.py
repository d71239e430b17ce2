"""Benchmark: a single-pass reader's predict() on a batch of 8 plate crops against
session.run() alone on the same, already prepared batch.

The model is generated here with about the work of a small plate-text recogniser (a
convolutional stack of roughly 0.5 GMAC per crop over a 64 x 256 input, 16 positions over a
40-id vocabulary), so the ratio shows what the reader adds around the model run: resampling and
normalising the crops into the input tensor, the softmax and masked decoding of every position,
and the Python edges. The reader's own cost is roughly fixed per crop (it is dominated by the
Pillow-exact resampling), so a lighter model shows a larger ratio. The reader's own work is
also timed alone, on a reader whose session answers at once: that figure stays steady on a busy
machine, where the model runs themselves vary a lot.

    PYTHONPATH=tests python3 bench/reader_batch.py [--repeat 50]

Goal: overhead (predict / run - 1) at most 5 %.
"""

import argparse
import json
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import onnx
import onnxruntime
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from support import reader_models  # noqa: E402

HEIGHT, WIDTH, T, V, BATCH = 64, 256, 16, 40, 8


def conv_model(seed=0):
    rng = np.random.default_rng(seed)
    nodes, inits = [], []
    channels, name = 3, "pixel_values"
    for i, (out, stride) in enumerate([(32, 1), (64, 2), (64, 1), (128, 2), (128, 1)]):
        w = (rng.standard_normal((out, channels, 3, 3)) * 0.1).astype(np.float32)
        inits.append(numpy_helper.from_array(w, f"w{i}"))
        nodes.append(helper.make_node("Conv", [name, f"w{i}"], [f"c{i}"], strides=[stride, stride], pads=[1, 1, 1, 1]))
        nodes.append(helper.make_node("Relu", [f"c{i}"], [f"r{i}"]))
        channels, name = out, f"r{i}"
    nodes.append(helper.make_node("GlobalAveragePool", [name], ["pooled"]))
    nodes.append(helper.make_node("Flatten", ["pooled"], ["flat"]))
    inits.append(numpy_helper.from_array((rng.standard_normal((channels, T * V)) * 0.5).astype(np.float32), "proj"))
    nodes.append(helper.make_node("MatMul", ["flat", "proj"], ["scores"]))
    inits.append(numpy_helper.from_array(np.array([-1, T, V], dtype=np.int64), "shape"))
    nodes.append(helper.make_node("Reshape", ["scores", "shape"], ["logits"]))
    graph = helper.make_graph(
        nodes, "bench_reader",
        [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, ["n", 3, HEIGHT, WIDTH])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["n", T, V])], initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model


def best_of_once(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def paired_times(first, second, repeat):
    """Times `first` and `second` alternately, so that load changes on the machine hit both."""
    times_a, times_b = [], []
    for _ in range(repeat):
        start = time.perf_counter()
        first()
        middle = time.perf_counter()
        second()
        times_a.append(middle - start)
        times_b.append(time.perf_counter() - middle)
    return np.array(times_a), np.array(times_b)


class InstantSession:
    """Stands in for the inference session: answers at once with zero scores, so that timing a
    reader built on it measures the reader's own work alone."""

    def __init__(self, *args, **kwargs):
        pass

    def get_inputs(self):
        return [type("Arg", (), {"name": "pixel_values"})]

    def get_outputs(self):
        return [type("Arg", (), {"name": "logits"})]

    def get_providers(self):
        return ["CPUExecutionProvider"]

    def run(self, output_names, feed):
        return [np.zeros((len(feed["pixel_values"]), T, V), dtype=np.float32)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=50)
    args = parser.parse_args()

    folder = Path(tempfile.mkdtemp(prefix="reader-bench-"))
    model_path = folder / "fp32.onnx"
    model_path.write_bytes(conv_model().SerializeToString())
    vocab = reader_models.DEFAULT_VOCAB + [f"x{i}" for i in range(V - len(reader_models.DEFAULT_VOCAB))]
    config = reader_models.reader_config(vocab=vocab, input_size=(HEIGHT, WIDTH))
    config_path = folder / "fp32_config.json"
    config_path.write_text(json.dumps(config))

    import vantrel_anpr.vantrel_anpr_p as store

    store.download_anpr_ocr_v16_model = lambda name: [str(model_path), str(config_path)]
    from vantrel_anpr import vantrel_anpr_r_v16

    reader = vantrel_anpr_r_v16.vt_anpr_ocr_v16("fp32", "univ", "cpu")
    real_session_class = onnxruntime.InferenceSession
    onnxruntime.InferenceSession = InstantSession
    bare_reader = vantrel_anpr_r_v16.vt_anpr_ocr_v16("fp32", "univ", "cpu")
    onnxruntime.InferenceSession = real_session_class
    session = onnxruntime.InferenceSession(model_path.read_bytes(), providers=["CPUExecutionProvider"])

    rng = np.random.default_rng(1)
    crops = [rng.integers(0, 256, size=(int(rng.integers(30, 60)), int(rng.integers(110, 200)), 3), dtype=np.uint8)
             for _ in range(BATCH)]
    batch = np.zeros((BATCH, 3, HEIGHT, WIDTH), dtype=np.float32)
    feed = {session.get_inputs()[0].name: batch}
    output = [session.get_outputs()[0].name]

    for _ in range(5):  # warm up both
        reader.predict(crops)
        session.run(output, feed)
    runs, predicts = paired_times(lambda: session.run(output, feed), lambda: reader.predict(crops), args.repeat)
    run_best, run_median = runs.min(), float(np.median(runs))
    predict_best, predict_median = predicts.min(), float(np.median(predicts))
    pair_ratio = float(np.median(predicts / runs))

    print(f"batch of {BATCH} crops, input {HEIGHT}x{WIDTH}, T={T}, V={V}, {args.repeat} runs each")
    print(f"session.run alone : best {run_best * 1e3:8.3f} ms   median {run_median * 1e3:8.3f} ms")
    print(f"reader.predict    : best {predict_best * 1e3:8.3f} ms   median {predict_median * 1e3:8.3f} ms")
    print(f"ratio predict/run : best {predict_best / run_best:.3f}   median of pairs {pair_ratio:.3f}"
          f"   (overhead {100 * (pair_ratio - 1):+.1f} %, goal <= +5 %)")
    own = np.array([min(best_of_once(lambda: bare_reader.predict(crops)) for _ in range(5)) for _ in range(args.repeat)])
    print(f"reader's own work : best {own.min() * 1e3:.3f} ms   median {np.median(own) * 1e3:.3f} ms per batch"
          f" (predict with an instant session)")


if __name__ == "__main__":
    main()

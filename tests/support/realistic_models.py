"""Generated v16 models with the running cost of real ones and outputs fixed in advance.

Each model runs a convolutional stack shaped like a small real network and folds its result
into the output with weight 0, so the time of a run is realistic while the output stays exactly
what the caller chose:

    detector  v16, input "images" (1, 3, 640, 640): about 4.3 GFLOP of 3x3 convolutions (strides
              2, 2, 1, 2, 1, 1, 2, 1, 1, 2, 1, 1 from 16 to 256 channels); output0 (1, 50, 5) =
              the rows of the given plate boxes
    reader    v16, input "pixel_values" (n, 3, 64, 256): about 0.9 GFLOP per crop; logits
              (n, 16, V) that read the given text

`realistic=False` leaves the stacks out: the same outputs at once, for tests.

    detector, reader = build_models(folder, boxes, image_w, image_h, text="AB123")

builds the package's own v16 detector and reader on them (the model store's downloads are
pointed at the generated files only while the two are constructed). Benchmarks use the same
models, so their ratios compare the same work.
"""

from __future__ import annotations

import json
from pathlib import Path

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from . import reader_models
from .detector_models import _model, _padded_rows, save, single_pass_rows

DETECTOR_SIZE = 640
READER_HEIGHT, READER_WIDTH, READER_POSITIONS = 64, 256, 16
# (output channels, stride) of each 3x3 convolution.
DETECTOR_STACK = [(16, 2), (32, 2), (32, 1), (64, 2), (64, 1), (64, 1), (128, 2), (128, 1), (128, 1),
                  (256, 2), (256, 1), (256, 1)]
READER_STACK = [(32, 1), (64, 2), (64, 1), (128, 2), (128, 1)]


def stack_flops(stack, height, width, channels=3):
    """Multiply-adds x 2 of a stack of 3x3 convolutions (padding 1) on one input."""
    total = 0
    for out, stride in stack:
        height, width = (height + stride - 1) // stride, (width + stride - 1) // stride
        total += 2 * out * channels * 9 * height * width
        channels = out
    return total


def _load(stack, source, nodes, inits, seed):
    """Appends the stack on `source` and returns the name of a tensor equal to 0 that depends on
    all of it (shape (n, 1, 1, 1))."""
    rng = np.random.default_rng(seed)
    name, channels = source, 3
    for i, (out, stride) in enumerate(stack):
        weight = (rng.standard_normal((out, channels, 3, 3)) * (1.0 / np.sqrt(9 * channels))).astype(np.float32)
        inits.append(numpy_helper.from_array(weight, f"load_w{i}"))
        nodes.append(helper.make_node("Conv", [name, f"load_w{i}"], [f"load_c{i}"], strides=[stride, stride],
                                      pads=[1, 1, 1, 1]))
        nodes.append(helper.make_node("Relu", [f"load_c{i}"], [f"load_r{i}"]))
        name, channels = f"load_r{i}", out
    inits.append(numpy_helper.from_array(np.float32(0.0), "load_zero"))
    nodes.append(helper.make_node("ReduceMean", [name], ["load_mean"], axes=[1, 2, 3], keepdims=1))
    nodes.append(helper.make_node("Mul", ["load_mean", "load_zero"], ["load_nothing"]))
    return "load_nothing"


def detector_model(boxes, image_w, image_h, score=0.9, realistic=True):
    """A v16 detector (640) that finds exactly `boxes` (x1, y1, x2, y2 in image pixels)."""
    rows = _padded_rows(single_pass_rows(boxes, image_w, image_h, score))
    nodes, inits = [], [numpy_helper.from_array(rows.reshape(1, 50, 5), "rows")]
    if realistic:
        zero = _load(DETECTOR_STACK, "images", nodes, inits, seed=1)
        inits.append(numpy_helper.from_array(np.array([1, 1], np.int64), "zero_shape"))
        nodes.append(helper.make_node("Reshape", [zero, "zero_shape"], ["zero_11"]))
        nodes.append(helper.make_node("Add", ["rows", "zero_11"], ["output0"]))
    else:
        inits.append(numpy_helper.from_array(np.float32(0.0), "zero"))
        nodes.append(helper.make_node("ReduceMean", ["images"], ["mean"], keepdims=0))
        nodes.append(helper.make_node("Mul", ["mean", "zero"], ["nothing"]))
        nodes.append(helper.make_node("Add", ["rows", "nothing"], ["output0"]))
    graph = helper.make_graph(
        nodes, "realistic_detector",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, DETECTOR_SIZE, DETECTOR_SIZE])],
        [helper.make_tensor_value_info("output0", TensorProto.FLOAT, [1, 50, 5])], inits)
    return _model(graph)


def reader_model(text, realistic=True):
    """A v16 reader that reads `text` on every crop."""
    base = reader_models.scores_for_text(text, READER_POSITIONS)
    nodes, inits = [], [numpy_helper.from_array(base, "base")]
    if realistic:
        zero = _load(READER_STACK, "pixel_values", nodes, inits, seed=2)
    else:
        inits.append(numpy_helper.from_array(np.float32(0.0), "zero"))
        nodes.append(helper.make_node("ReduceMean", ["pixel_values"], ["mean"], axes=[1, 2, 3], keepdims=1))
        nodes.append(helper.make_node("Mul", ["mean", "zero"], ["load_nothing"]))
        zero = "load_nothing"
    inits.append(numpy_helper.from_array(np.array([1], np.int64), "squeeze_axis"))
    nodes.append(helper.make_node("Add", [zero, "base"], ["summed"]))  # (n,1,1,1) + (T,V) -> (n,1,T,V)
    nodes.append(helper.make_node("Squeeze", ["summed", "squeeze_axis"], ["logits"]))
    vocab = len(reader_models.DEFAULT_VOCAB)
    graph = helper.make_graph(
        nodes, "realistic_reader",
        [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, ["n", 3, READER_HEIGHT, READER_WIDTH])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["n", READER_POSITIONS, vocab])], inits)
    return _model(graph)


def write_models(folder, boxes, image_w, image_h, text="AB123", realistic=True):
    """Writes the detector (detector.onnx) and the reader with its configuration; returns
    (detector path, reader SinglePassFiles)."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    detector_path = save(detector_model(boxes, image_w, image_h, realistic=realistic), folder / "detector.onnx")
    reader_path = save(reader_model(text, realistic=realistic), folder / "reader.onnx")
    config_path = folder / "reader_config.json"
    config = reader_models.reader_config(input_size=(READER_HEIGHT, READER_WIDTH), max_seq_length=READER_POSITIONS)
    config_path.write_text(json.dumps(config), encoding="utf-8")
    return detector_path, reader_models.SinglePassFiles(reader_path, config_path)


def build_models(folder, boxes, image_w, image_h, text="AB123", realistic=True, backend="cpu"):
    """The package's v16 detector ("640p_fp32") and v16 reader ("fp32", region "univ") on the
    generated models."""
    import vantrel_anpr.vantrel_anpr_d_v16 as detector_module
    import vantrel_anpr.vantrel_anpr_p as store
    from vantrel_anpr.vantrel_anpr_r_v16 import vt_anpr_ocr_v16

    detector_path, reader_files = write_models(folder, boxes, image_w, image_h, text, realistic)
    patches = {
        (detector_module, "download_anpr_detector_v16_model"): lambda name: str(detector_path),
        (store, "download_anpr_ocr_v16_model"): lambda name: reader_files.paths,
    }
    saved = {key: getattr(*key) for key in patches}
    for (module, name), value in patches.items():
        setattr(module, name, value)
    try:
        return detector_module.vt_anpr_detector_v16("640p_fp32", backend), vt_anpr_ocr_v16("fp32", "univ", backend)
    finally:
        for (module, name), value in saved.items():
            setattr(module, name, value)

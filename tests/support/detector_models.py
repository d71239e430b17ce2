"""Tiny ONNX plate-detector models whose output is a known function of the input.

Single-pass detectors (v14, v16): input "images" (1, 3, S, S) float32, output "output0"
(1, 50, 5) of rows [cx, cy, w, h, score] (fractions of the image size):

    output = rows + mean(input) * gain

`rows` and `gain` are constants chosen by the test (50 x 5; missing rows are zeros, i.e. score 0).
With the default gain of zeros the output is `rows` whatever the image; a gain of 1 in the score
column makes that score rise with the image's brightness (the mean of the normalised tensor).

First-generation detectors (v10/v11 and v13): input "images" with a chosen shape, output
"output0" = `output` (any constant array, e.g. (1, 300, 6) corner rows [x1, y1, x2, y2, score,
class] in model-input pixels, or (1, 5, 8400) transposed v13 centre rows) + 0 * mean(input).

Helpers turn plate boxes in image pixels into such rows, so a test (or a pipeline/CLI test) can
draw a picture with plates and expect exactly those boxes back:

    rows = single_pass_rows([(100, 200, 300, 260), ...], image_w=1280, image_h=720)
    save(single_pass_model(640, rows), path)

Models are built with opset 17 and IR version 8 so every ONNX Runtime wheel loads them.
"""

from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8


def _model(graph):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    return model


def _padded_rows(rows, count=50, width=5):
    out = np.zeros((count, width), dtype=np.float32)
    rows = np.asarray(rows, dtype=np.float32).reshape(-1, width) if len(rows) else np.zeros((0, width), np.float32)
    out[: len(rows)] = rows
    return out


def single_pass_model(size=640, rows=(), gain=None, output_dtype=np.float32, output_rank=3, load=0):
    """A v14/v16-shaped model: output = rows + mean(input) * gain.

    size: input edge (320 or 640); rows: up to 50 rows [cx, cy, w, h, score];
    gain: 50 x 5 (default zeros); output_dtype: np.float32 or np.float16 (an fp16 model's
    output); output_rank: 3 for (1, 50, 5), 2 for (50, 5);
    load: number of 3x3 16-channel convolutions run on the input and folded into the output
    with weight 0 (adds compute so benchmarks see a realistic session time; no effect on values).
    """
    base = _padded_rows(rows)
    gain = np.zeros((50, 5), np.float32) if gain is None else np.asarray(gain, np.float32)
    nodes = [
        helper.make_node("ReduceMean", ["images"], ["mean"], keepdims=0),
        helper.make_node("Mul", ["mean", "gain"], ["scaled"]),
        helper.make_node("Add", ["rows", "scaled"], ["raw"]),
    ]
    inits = [numpy_helper.from_array(base, "rows"), numpy_helper.from_array(gain, "gain")]
    last = "raw"
    if load:
        rng = np.random.default_rng(0)
        prev, channels = "images", 3
        for i in range(load):
            w = rng.standard_normal((16, channels, 3, 3)).astype(np.float32) * 0.1
            inits.append(numpy_helper.from_array(w, f"conv_w{i}"))
            nodes.append(helper.make_node("Conv", [prev, f"conv_w{i}"], [f"conv{i}"], pads=[1, 1, 1, 1]))
            nodes.append(helper.make_node("Relu", [f"conv{i}"], [f"relu{i}"]))
            prev, channels = f"relu{i}", 16
        inits.append(numpy_helper.from_array(np.float32(0.0), "zero"))
        nodes += [
            helper.make_node("ReduceMean", [prev], ["load_mean"], keepdims=0),
            helper.make_node("Mul", ["load_mean", "zero"], ["load_zero"]),
            helper.make_node("Add", [last, "load_zero"], ["loaded"]),
        ]
        last = "loaded"
    shape = [1, 50, 5] if output_rank == 3 else [50, 5]
    inits.append(numpy_helper.from_array(np.asarray(shape, np.int64), "out_shape"))
    nodes.append(helper.make_node("Reshape", [last, "out_shape"], ["shaped"]))
    out_type = TensorProto.FLOAT16 if output_dtype == np.float16 else TensorProto.FLOAT
    if out_type == TensorProto.FLOAT16:
        nodes.append(helper.make_node("Cast", ["shaped"], ["output0"], to=TensorProto.FLOAT16))
    else:
        nodes.append(helper.make_node("Identity", ["shaped"], ["output0"]))
    graph = helper.make_graph(
        nodes,
        "single_pass_detector",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, size, size])],
        [helper.make_tensor_value_info("output0", out_type, shape)],
        inits,
    )
    return _model(graph)


def first_gen_model(output, input_shape=(1, 3, 640, 640), output_dtype=np.float32):
    """A first-generation-shaped model: output0 = output + 0 * mean(input).

    output: the constant output array (its shape is the model's output shape);
    input_shape: the declared input shape; entries may be text or None (free axes);
    output_dtype: np.float32, or np.float16 for a model the decoders must refuse.
    """
    output = np.asarray(output, dtype=np.float32)
    inits = [numpy_helper.from_array(output, "constant"), numpy_helper.from_array(np.float32(0.0), "zero")]
    nodes = [
        helper.make_node("ReduceMean", ["images"], ["mean"], keepdims=0),
        helper.make_node("Mul", ["mean", "zero"], ["nothing"]),
        helper.make_node("Add", ["constant", "nothing"], ["raw"]),
    ]
    out_type = TensorProto.FLOAT16 if output_dtype == np.float16 else TensorProto.FLOAT
    nodes.append(
        helper.make_node("Cast", ["raw"], ["output0"], to=out_type)
        if out_type == TensorProto.FLOAT16
        else helper.make_node("Identity", ["raw"], ["output0"])
    )
    graph = helper.make_graph(
        nodes,
        "first_gen_detector",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, list(input_shape))],
        [helper.make_tensor_value_info("output0", out_type, list(output.shape))],
        inits,
    )
    return _model(graph)


def single_pass_rows(boxes, image_w, image_h, score=0.9):
    """Rows [cx, cy, w, h, score] for plate boxes (x1, y1, x2, y2) in image pixels."""
    rows = []
    for x1, y1, x2, y2 in boxes:
        rows.append([(x1 + x2) / 2 / image_w, (y1 + y2) / 2 / image_h, (x2 - x1) / image_w, (y2 - y1) / image_h, score])
    return rows


def v10_rows(boxes, image_w, image_h, input_w=640, input_h=640, score=0.9, class_id=0):
    """First-generation v10/v11 rows [x1, y1, x2, y2, score, class] in model-input pixels."""
    sx, sy = input_w / image_w, input_h / image_h
    return [[x1 * sx, y1 * sy, x2 * sx, y2 * sy, score, class_id] for x1, y1, x2, y2 in boxes]


def v13_rows(boxes, image_w, image_h, input_w=640, input_h=640, score=0.9):
    """First-generation v13 rows [cx, cy, w, h, score] in model-input pixels."""
    sx, sy = input_w / image_w, input_h / image_h
    return [[(x1 + x2) / 2 * sx, (y1 + y2) / 2 * sy, (x2 - x1) * sx, (y2 - y1) * sy, score] for x1, y1, x2, y2 in boxes]


def save(model, path):
    """Writes the model to `path` and returns the path."""
    path = Path(path)
    path.write_bytes(model.SerializeToString())
    return path

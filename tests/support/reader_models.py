"""Tiny ONNX plate-reader models with their configuration files, for tests.

Every model here computes a known function of its input, so a test can say in advance what a
reader will read.

Single-pass readers (v14, v15, v16)
    input  "pixel_values"  float32 (n, 3, H, W)
    output "logits"        float32 (n, T, V) = base + brightness * slope
    where brightness is the mean of the crop's input values (after the reader's own scaling,
    e.g. 0..1 for v16, (x/255 - mean)/std for v14/v15), base and slope are (T, V) arrays
    chosen by the test. With no slope the scores are fixed whatever the crop.
    `write_single_pass_model` writes the .onnx file and its ReaderConfig JSON.

First-generation reader (encoder/decoder)
    encoder "pixel_values" float32 (1, 3, H, W) -> "last_hidden_state" (1, 1, 1): the mean
    decoder "input_ids" int64 (1, L), "encoder_hidden_states" (1, 1, 1)
            -> "logits" float32 (1, L, V) with logits[0, l] = table[input_ids[0, l]]
    so the scores of the next token depend only on the last token: a Markov chain given by
    the (V, V) transition table. `write_first_gen_model` writes the four files in the order the
    model store returns them: configure YAML, decoder, encoder, preprocessor YAML.

Helpers build score tables: `scores_for_ids` (one winning id per position) and
`scores_for_text` (a text followed by the end id, ids taken from a vocabulary).
"""

from __future__ import annotations

import json
from dataclasses import dataclass
from pathlib import Path
from typing import Sequence

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
END_ID = 3

# Ids 0 to 3 are the readers' special ids (3 ends the text); plate characters follow.
DEFAULT_VOCAB = ["<pad>", "<s>", "<unk>", "</s>"] + list("0123456789ABCDEFGHJKLMNPRSTUVWXYZ")


def _save(model: onnx.ModelProto, path: Path) -> Path:
    model.ir_version = 8
    onnx.checker.check_model(model)
    path.write_bytes(model.SerializeToString())
    return path


def scores_for_ids(ids: Sequence[int], positions: int, vocab_size: int, high: float = 10.0) -> np.ndarray:
    """(positions, vocab_size) scores: at position t the id ids[t] scores `high`, all others 0.

    Positions beyond `ids` score 0 everywhere (all ids tie there, so id 0 wins)."""
    scores = np.zeros((positions, vocab_size), dtype=np.float32)
    for t, token in enumerate(ids):
        scores[t, token] = high
    return scores


def ids_for_text(text: str, vocab: Sequence[str] = DEFAULT_VOCAB) -> list[int]:
    """The vocabulary ids of the characters of `text`."""
    return [list(vocab).index(ch) for ch in text]


def scores_for_text(text: str, positions: int, vocab: Sequence[str] = DEFAULT_VOCAB, high: float = 10.0) -> np.ndarray:
    """Scores that read `text` followed by the end id."""
    return scores_for_ids(ids_for_text(text, vocab) + [END_ID], positions, len(vocab), high)


def single_pass_onnx(base: np.ndarray, slope: np.ndarray | None = None) -> onnx.ModelProto:
    """logits = base + mean(pixel_values[n]) * slope, for every crop n."""
    base = np.asarray(base, dtype=np.float32)
    slope = np.zeros_like(base) if slope is None else np.asarray(slope, dtype=np.float32)
    T, V = base.shape
    nodes = [
        helper.make_node("ReduceMean", ["pixel_values"], ["brightness"], axes=[1, 2, 3], keepdims=1),
        helper.make_node("Mul", ["brightness", "slope"], ["scaled"]),  # (n,1,1,1)*(T,V) -> (n,1,T,V)
        helper.make_node("Add", ["scaled", "base"], ["summed"]),
        helper.make_node("Squeeze", ["summed", "squeeze_axis"], ["logits"]),
    ]
    graph = helper.make_graph(
        nodes,
        "single_pass_reader",
        [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, ["n", 3, "h", "w"])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["n", T, V])],
        initializer=[
            numpy_helper.from_array(base, "base"),
            numpy_helper.from_array(slope, "slope"),
            numpy_helper.from_array(np.array([1], dtype=np.int64), "squeeze_axis"),
        ],
    )
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])


@dataclass
class SinglePassFiles:
    model: Path
    config: Path

    @property
    def paths(self) -> list[str]:
        """The two paths as the model store returns them: model first."""
        return [str(self.model), str(self.config)]


def reader_config(
    vocab: Sequence[str] = DEFAULT_VOCAB,
    national_mappings: dict | None = None,
    mean: Sequence[float] = (0.5, 0.5, 0.5),
    std: Sequence[float] = (0.5, 0.5, 0.5),
    input_size: Sequence[int] = (16, 48),
    max_seq_length: int = 10,
) -> dict:
    """A ReaderConfig document. By default "kor" allows the digits and "euplus" the letters."""
    vocab = list(vocab)
    if national_mappings is None:
        digits = [i for i, t in enumerate(vocab) if t.isdigit()]
        letters = [i for i, t in enumerate(vocab) if len(t) == 1 and t.isalpha()]
        national_mappings = {"kor": [0, 1, 2, 3] + digits, "euplus": [0, 1, 2, 3] + letters}
    return {
        "vocab": vocab,
        "national_mappings": national_mappings,
        "mean": list(mean),
        "std": list(std),
        "input_size": list(input_size),
        "max_seq_length": max_seq_length,
    }


def write_single_pass_model(
    folder: Path,
    name: str,
    base: np.ndarray,
    slope: np.ndarray | None = None,
    config: dict | None = None,
) -> SinglePassFiles:
    """Writes <name>.onnx and <name>_config.json into `folder`."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    model = _save(single_pass_onnx(base, slope), folder / f"{name}.onnx")
    config_path = folder / f"{name}_config.json"
    config_path.write_text(json.dumps(reader_config() if config is None else config), encoding="utf-8")
    return SinglePassFiles(model, config_path)


def first_gen_encoder_onnx() -> onnx.ModelProto:
    """pixel_values (1, 3, H, W) -> last_hidden_state (1, 1, 1): the mean value."""
    nodes = [
        helper.make_node("ReduceMean", ["pixel_values"], ["mean4"], axes=[1, 2, 3], keepdims=1),
        helper.make_node("Squeeze", ["mean4", "axis"], ["last_hidden_state"]),
    ]
    graph = helper.make_graph(
        nodes,
        "first_gen_encoder",
        [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 3, "h", "w"])],
        [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, [1, 1, 1])],
        initializer=[numpy_helper.from_array(np.array([3], dtype=np.int64), "axis")],
    )
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])


def first_gen_decoder_onnx(table: np.ndarray) -> onnx.ModelProto:
    """logits[0, l] = table[input_ids[0, l]] (+ 0 * encoder_hidden_states, to use the input)."""
    table = np.asarray(table, dtype=np.float32)
    V = table.shape[1]
    nodes = [
        helper.make_node("Gather", ["table", "input_ids"], ["gathered"], axis=0),
        helper.make_node("Mul", ["encoder_hidden_states", "zero"], ["unused"]),
        helper.make_node("Add", ["gathered", "unused"], ["logits"]),
    ]
    graph = helper.make_graph(
        nodes,
        "first_gen_decoder",
        [
            helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "length"]),
            helper.make_tensor_value_info("encoder_hidden_states", TensorProto.FLOAT, [1, 1, 1]),
        ],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "length", V])],
        initializer=[
            numpy_helper.from_array(table, "table"),
            numpy_helper.from_array(np.zeros((1,), dtype=np.float32), "zero"),
        ],
    )
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])


def _yaml_list(items: Sequence[str]) -> str:
    return "[" + ", ".join(json.dumps(item) for item in items) + "]"


@dataclass
class FirstGenFiles:
    configure: Path
    decoder: Path
    encoder: Path
    preprocessor: Path

    @property
    def paths(self) -> list[str]:
        """The four paths in the model store's order."""
        return [str(self.configure), str(self.decoder), str(self.encoder), str(self.preprocessor)]


def write_first_gen_model(
    folder: Path,
    name: str,
    table: np.ndarray,
    vocab: Sequence[str] = DEFAULT_VOCAB,
    max_seq_length: int = 8,
    num_beams: int = 3,
    image_size: tuple[int, int] = (16, 48),
) -> FirstGenFiles:
    """Writes the configure YAML, decoder, encoder and preprocessor YAML of one model.

    The tokenizer built from `vocab` takes "<pad>", "<s>" and "</s>" as its pad, start and end
    tokens; the transition table row of the start id gives the scores of the first token."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    configure = folder / f"{name}_configure.yaml"
    configure.write_text(
        f"VoCab: {_yaml_list(vocab)}\nmax_seq_length: {max_seq_length}\nnum_beams: {num_beams}\n",
        encoding="utf-8",
    )
    height, width = image_size
    preprocessor = folder / f"{name}_preprocessor.yaml"
    preprocessor.write_text(
        f"size:\n  height: {height}\n  width: {width}\n"
        "image_mean: [0.5, 0.5, 0.5]\nimage_std: [0.5, 0.5, 0.5]\n",
        encoding="utf-8",
    )
    decoder = _save(first_gen_decoder_onnx(table), folder / f"{name}_decoder.onnx")
    encoder = _save(first_gen_encoder_onnx(), folder / f"{name}_encoder.onnx")
    return FirstGenFiles(configure, decoder, encoder, preprocessor)


def transition_table(vocab_size: int, transitions: dict[int, dict[int, float]], floor: float = -20.0) -> np.ndarray:
    """A (V, V) table: row `prev` holds `floor` except the scores given in transitions[prev]."""
    table = np.full((vocab_size, vocab_size), floor, dtype=np.float32)
    for prev, row in transitions.items():
        for nxt, score in row.items():
            table[prev, nxt] = score
    return table


# Where the model store fetches each reader family from the model server (see
# support.model_server): generation -> folder and file-name prefix on the server.
_SERVER_PREFIX = {
    "v14": "vantrel_anpr_r_v14_",
    "v15": "v15/vantrel_anpr_r_v15_",
    "v16": "v16/vantrel_anpr_r_v16_",
}
_FIRST_GEN_SUFFIXES = ["_configure.dat", "_decoder_model.dat", "_encoder_model.dat", "_preprocessor_config.dat"]


def publish_single_pass(server, generation: str, name: str, files: SinglePassFiles) -> None:
    """Puts a single-pass model on a support.model_server.ModelServer under the file names the
    model store asks for, e.g. publish_single_pass(server, "v16", "fp32", files)."""
    prefix = _SERVER_PREFIX[generation]
    server.put(f"{prefix}{name}.dat", Path(files.model).read_bytes())
    server.put(f"{prefix}{name}_config.dat", Path(files.config).read_bytes())


def publish_first_gen(server, name: str, files: FirstGenFiles) -> None:
    """Puts a first-generation model's four files on a ModelServer, e.g. under the name "eu"."""
    for suffix, path in zip(_FIRST_GEN_SUFFIXES, files.paths):
        server.put(f"vantrel_anpr_r_{name}{suffix}", Path(path).read_bytes())

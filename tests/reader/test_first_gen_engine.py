"""The first-generation engine: YAML configurations, _DotMap, sessions and beam search."""

import math

import numpy as np
import pytest

from support import reader_models as rm

VOCAB = rm.DEFAULT_VOCAB
V = len(VOCAB)
START, END = 1, 3
ID = {token: i for i, token in enumerate(VOCAB)}


def crop():
    return np.full((20, 60, 3), 100, dtype=np.uint8)


@pytest.fixture
def engine(first_gen):
    return first_gen(rm.transition_table(V, {START: {ID["A"]: 10.0}, ID["A"]: {END: 10.0}})).inference


def test_dot_map_reads_items_as_attributes(engine, tmp_path):
    config = engine.ut_load_yaml(b"a: 1\nnested: {b: [1, 2]}\n")
    assert type(config).__name__ == "_DotMap" and isinstance(config, dict)
    assert config.a == 1 and config.nested == {"b": [1, 2]}
    assert type(config.nested) is dict
    config.c = "x"
    assert config["c"] == "x"
    del config.c
    assert "c" not in config
    with pytest.raises(KeyError):
        config.missing
    plain = config.toDict()
    assert type(plain) is dict and plain == config and plain["nested"] is config["nested"]
    assert config.keys() == {"a", "nested"}  # the dict's own operations stay reachable


def test_yaml_from_path_and_bytes_agree(engine, tmp_path):
    text = "VoCab: [a, 'b', \"1\"]\nmax_seq_length: 8\n"
    path = tmp_path / "c.yaml"
    path.write_text(text)
    assert engine.ut_load_yaml(str(path)) == engine.ut_load_yaml(text.encode()) == engine.ut_load_yaml(
        bytearray(text.encode())
    )


@pytest.mark.parametrize(
    "text, value",
    [("1", 1), ("-0x1f", -31), ("0o17", "0o17"), ("017", 15), ("1_000", 1000), ("1.5", 1.5), ("1e3", "1e3"),
     ("1.0e+3", 1000.0), ("yes", True), ("Off", False), ("~", None), ("", None), ("'1'", "1"), ("abc", "abc"),
     (".inf", math.inf), ("!!str 12", "12"), ("!!float 2", 2.0), ("[1, x]", [1, "x"])],
)
def test_yaml_scalars_resolve_as_a_safe_loader_does(engine, text, value):
    assert engine.ut_load_yaml(f"k: {text}\n".encode()).k == value


@pytest.mark.parametrize(
    "source, error, text",
    [(42, Exception, "INVALID_CONFIG_TYPE"), (None, TypeError, None), (b"- 1\n- 2\n", TypeError, None),
     (b"k: !!python/object:os.system x\n", ValueError, None), (b"k: [unclosed\n", ValueError, None)],
)
def test_yaml_failures(engine, source, error, text):
    with pytest.raises(error) as failure:
        engine.ut_load_yaml(source)
    if text:
        assert type(failure.value) is Exception and str(failure.value) == text


def test_load_model_uses_present_providers_and_refuses_empty_models(engine, monkeypatch):
    import onnxruntime

    made = []

    class Recording:
        def __init__(self, model, *args, **kwargs):
            made.append((model, args, kwargs))

    monkeypatch.setattr(onnxruntime, "InferenceSession", Recording)
    monkeypatch.setattr(onnxruntime, "get_available_providers", lambda: ["CPUExecutionProvider", "CUDAExecutionProvider"])
    encoder, decoder = engine.load_model("enc.onnx", bytearray(b"dec"))
    assert made == [("enc.onnx", (), {"providers": ["CUDAExecutionProvider", "CPUExecutionProvider"]}),
                    (b"dec", (), {"providers": ["CUDAExecutionProvider", "CPUExecutionProvider"]})]
    monkeypatch.undo()
    for pair in [(b"", b""), (None, b""), (3, b"")]:
        with pytest.raises(Exception) as failure:
            engine.load_model(*pair)
        assert str(failure.value) == "MODEL_LOAD_FAILED"


def test_engine_fields_are_replaceable(engine):
    for name in ["cfg", "custom_tokenizer", "feature_extractor2", "encoder_session", "decoder_session"]:
        assert getattr(engine, name) is not None
        setattr(engine, name, "x")
        assert getattr(engine, name) == "x"
        delattr(engine, name)
        assert getattr(engine, name) is None
    assert not hasattr(engine, "softmax")


# Beam search on a table where the greedy path is not the most probable reading:
#   start -> A 0.6 | B 0.4;  A -> C 0.4 | D 0.3 | E 0.3;  B -> F 0.95 | G 0.05;  C, D, E, F, G -> end.
# Greedy reads "AC" (0.24); the best reading is "BF" (0.38).
def beam_table():
    probs = {START: {"A": 0.6, "B": 0.4}, "A": {"C": 0.4, "D": 0.3, "E": 0.3}, "B": {"F": 0.95, "G": 0.05}}
    for t in "CDEFG":
        probs[t] = {"</s>": 1.0}
    rows = {}
    for prev, nexts in probs.items():
        key = prev if isinstance(prev, int) else ID[prev]
        rows[key] = {ID[n]: math.log(p) for n, p in nexts.items()}
    return rm.transition_table(V, rows, floor=-60.0)


def softmax_row(table, token):
    row = table[token]
    e = np.exp(row - row.max())
    return e / e.sum()


def test_beam_search_finds_the_most_probable_reading(first_gen, counting):
    table = beam_table()
    reader = first_gen(table, max_seq_length=6, num_beams=2)
    engine = reader.inference
    assert reader.predict(crop())[0] == "AC"
    engine.decoder_session = counting(engine.decoder_session)
    text, confidence = engine.predict_beam(crop())
    assert text == "BF"
    score = sum(math.log(softmax_row(table, a)[b]) for a, b in [(START, ID["B"]), (ID["B"], ID["F"]), (ID["F"], END)])
    assert confidence == int(100 * math.exp(score)) == 38
    assert len(engine.decoder_session.feeds) == 2 * (6 - 1)


def test_beam_search_passes_the_best_sequence_with_its_start_id(first_gen):
    engine = first_gen(beam_table(), max_seq_length=6, num_beams=3).inference
    seen = []
    engine.custom_tokenizer.decode = lambda ids: seen.append(ids) or "x"
    engine.predict_beam(crop())
    assert seen[0].dtype == np.int64 and seen[0].tolist() == [START, ID["B"], ID["F"], END]


def test_beam_ties_go_to_the_lowest_index(first_gen):
    table = rm.transition_table(V, {START: {ID["B"]: 5.0, ID["A"]: 5.0}, ID["A"]: {END: 5.0}, ID["B"]: {END: 5.0}})
    text, confidence = first_gen(table, max_seq_length=4, num_beams=2).inference.predict_beam(crop())
    assert text == "A" and 0 <= confidence <= 100


def test_long_beam_readings_keep_confidence_within_range(first_gen):
    table = rm.transition_table(V, {START: {ID["7"]: 5.0}, ID["7"]: {ID["7"]: 5.0}})
    engine = first_gen(table, max_seq_length=12, num_beams=2).inference
    text, confidence = engine.predict_beam(crop())
    assert text == "7" * 11 and 0 <= confidence <= 100


def test_beam_with_length_one_runs_no_decoder(first_gen, counting):
    engine = first_gen(beam_table(), max_seq_length=1, num_beams=2).inference
    engine.decoder_session = counting(engine.decoder_session)
    seen = []
    engine.custom_tokenizer.decode = lambda ids: seen.append(ids.tolist()) or ""
    assert engine.predict_beam(crop()) == ("", 100)
    assert seen == [[START]] and engine.decoder_session.feeds == []


@pytest.mark.parametrize("num_beams, max_len", [(0, 6), (-1, 6), (V + 1, 6), (2, 0), (2, -3)])
def test_beam_settings_out_of_range_fail(first_gen, num_beams, max_len):
    engine = first_gen(beam_table(), max_seq_length=max_len, num_beams=num_beams).inference
    with pytest.raises(Exception) as failure:
        engine.predict_beam(crop())
    assert str(failure.value) == "PROCESSING_FAILED"


@pytest.mark.parametrize("size", [(16, 48), (40, 12)])
def test_image_processor_reads_blue_green_red_arrays_as_their_rgb_image(size):
    from PIL import Image

    from vantrel_anpr.image_processor import CustomImageProcessor

    height, width = size
    processor = CustomImageProcessor({"size": {"height": height, "width": width}})
    bgr = np.random.default_rng(5).integers(0, 256, (23, 71, 3), dtype=np.uint8)
    rgb = Image.fromarray(np.ascontiguousarray(bgr[:, :, ::-1]))
    expected = np.asarray(rgb.resize((width, height), Image.Resampling.BILINEAR), dtype=np.float32)
    expected = ((expected * np.float32(1 / 255) - 0.5) / 0.5).transpose(2, 0, 1)
    from_array = processor(bgr)["pixel_values"][0]
    assert from_array.dtype == np.float32 and from_array.flags.c_contiguous
    assert np.array_equal(from_array, expected)
    assert np.array_equal(processor(rgb)["pixel_values"][0], expected)

"""Prediction of the single-pass readers on generated models with known scores."""

import numpy as np
import pytest

from support import reader_models as rm

V = len(rm.DEFAULT_VOCAB)
ID = {token: i for i, token in enumerate(rm.DEFAULT_VOCAB)}


def crop(value=128, height=20, width=60):
    return np.full((height, width, 3), value, dtype=np.uint8)


@pytest.mark.parametrize("generation", ["v14", "v15", "v16"])
def test_reads_text_from_fixed_scores(build_reader, generation):
    reader = build_reader(generation, rm.scores_for_text("AB12", 8))
    assert reader.predict(crop()) == ("AB12", 99)


def test_single_image_and_one_element_list_agree(build_reader):
    reader = build_reader("v16", rm.scores_for_text("K7", 5))
    single = reader.predict(crop())
    assert isinstance(single, tuple)
    assert reader.predict([crop()]) == [single]


def test_empty_list_runs_no_model(build_reader, monkeypatch):
    reader = build_reader("v15", rm.scores_for_text("K7", 5))
    runs = count_session_runs(monkeypatch)
    assert reader.predict([]) == []
    assert runs == []


def count_session_runs(monkeypatch):
    import onnxruntime

    runs = []
    original = onnxruntime.InferenceSession.run

    def run(self, output_names, feed, *args, **kwargs):
        runs.append({name: value.shape for name, value in feed.items()})
        return original(self, output_names, feed, *args, **kwargs)

    monkeypatch.setattr(onnxruntime.InferenceSession, "run", run)
    return runs


def test_batch_of_crops_takes_one_session_run(build_reader, monkeypatch):
    # Bright crops read "B", dark crops "D": each row of the batch is decoded on its own.
    dark = rm.scores_for_text("D", 3)
    bright = rm.scores_for_text("B", 3)
    reader = build_reader("v16", base=dark - 0.5 * 100 * (bright - dark), slope=100 * (bright - dark))
    runs = count_session_runs(monkeypatch)
    crops = [crop(250, 10, 30), crop(5, 40, 90), crop(250, 33, 17), crop(5)]
    assert [text for text, _ in reader.predict(crops)] == ["B", "D", "B", "D"]
    assert runs == [{"pixel_values": (4, 3, 16, 48)}]


def test_non_array_input_is_converted_and_unconvertible_input_is_invalid(build_reader):
    from PIL import Image

    reader = build_reader("v16", rm.scores_for_text("A1", 4))
    assert reader.predict(Image.fromarray(crop())) == ("A1", 99)

    class Unconvertible:
        def __array__(self, *args, **kwargs):
            raise RuntimeError("no array here")

    with pytest.raises(ValueError, match="^Invalid input$"):
        reader.predict(Unconvertible())


@pytest.mark.parametrize(
    "image, error",
    [
        (np.zeros((10, 10), dtype=np.uint8), ValueError),
        (np.zeros((10, 10, 4), dtype=np.uint8), ValueError),
        (np.zeros((10, 10, 3), dtype=np.float32), TypeError),
    ],
)
def test_images_that_are_no_8_bit_colour_crops_fail_with_their_own_error(build_reader, image, error):
    reader = build_reader("v16", rm.scores_for_text("A1", 4))
    with pytest.raises(error) as failure:
        reader.predict(image)
    assert str(failure.value) != "Invalid input"


def test_strided_crop_views_read_like_copies(build_reader):
    dark = rm.scores_for_text("D", 3)
    bright = rm.scores_for_text("B", 3)
    reader = build_reader("v16", base=dark - 50 * (bright - dark), slope=100 * (bright - dark))
    image = np.zeros((60, 80, 3), dtype=np.uint8)
    image[10:30, 20:70] = 240
    view = image[10:30, 20:70]
    assert reader.predict(view) == reader.predict(np.ascontiguousarray(view)) == ("B", 99)
    assert reader.predict(image[::-1, ::2][0:5]) == ("D", 99)


def test_v16_scales_to_unit_range_and_v15_normalises(build_reader):
    # Brightness of an all-white crop: 1.0 for v16, (1 - 0.5) / 0.5 = 1.0 for v15; of a black
    # crop 0.0 for v16 and -1.0 for v15. The slope turns brightness into a score for "A" or "B".
    low = rm.scores_for_text("A", 3)
    high = rm.scores_for_text("B", 3)
    base = low - 0.25 * 100 * (high - low)  # switches at brightness 0.25
    for generation, black_text in [("v16", "A"), ("v15", "A")]:
        reader = build_reader(generation, base, 100 * (high - low))
        assert reader.predict(crop(0))[0] == black_text
        assert reader.predict(crop(255))[0] == "B"
    # A mid-grey crop: 0.5 for v16 (reads B), 0.0039 for v15 (reads A).
    assert build_reader("v16", base, 100 * (high - low)).predict(crop(128))[0] == "B"
    assert build_reader("v15", base, 100 * (high - low)).predict(crop(128))[0] == "A"


def numpy_reference(logits, allowed):
    """The decoding rule written with the array library, step by step."""
    conf = np.float32(1.0)
    kept = []
    for row in logits:
        e = np.exp(row - row.max())
        probs = e / e.sum()
        masked = np.zeros(len(row), dtype=np.float32)
        for i in allowed:
            if i < len(row):
                masked[i] = probs[i]
        total = masked.sum()
        masked = masked / total if total > 0 else probs
        idx = int(np.argmax(masked))
        conf = np.float32(conf * np.float32(masked[idx]))
        if idx == 3:
            break
        if idx not in (0, 1, 2):
            kept.append(idx)
    return "".join(rm.DEFAULT_VOCAB[i] for i in kept if i < len(rm.DEFAULT_VOCAB)), int(float(conf) * 100.0)


def test_random_scores_decode_as_the_reference_does(build_reader):
    rng = np.random.default_rng(7)
    config = rm.reader_config()
    kor = config["national_mappings"]["kor"]
    for trial in range(5):
        logits = rng.normal(0, 3, size=(7, V)).astype(np.float32)
        logits[:, 3] -= 2.0
        reader = build_reader("v15", logits, config=config, region="kor")
        assert reader.predict(crop()) == numpy_reference(logits, kor)
        reader.set_region("univ")
        assert reader.predict(crop()) == numpy_reference(logits, range(V))


def _row_with_winner(p, others):
    """A row of scores where "A" wins with exactly the float32 nearest to `p` against `others`
    ids scoring 0 (every other id is far below), for a reader that allows every id. The score is
    searched for with the array library's own arithmetic over the whole row."""
    row = np.full(V, -1e4, dtype=np.float32)
    row[others] = 0.0
    d = np.float32(np.log(p * len(others) / (1 - p)))
    for _ in range(5000):
        row[ID["A"]] = d
        e = np.exp(row - row.max())
        probs = e / e.sum()
        got = (probs / probs.sum())[ID["A"]]  # every id allowed: renormalised over all
        if got == np.float32(p):
            return row
        d = np.nextafter(d, np.float32(np.inf) if got < np.float32(p) else np.float32(-np.inf))
    raise AssertionError("no score gives that probability")


@pytest.mark.parametrize("product, others, expected", [(0.95, ["B"], 94), (0.29, ["B", "C", "D"], 28), (1.0, [], 100)])
def test_confidence_truncates_the_float32_product(build_reader, product, others, expected):
    base = np.full((2, V), -1e4, dtype=np.float32)
    if product == 1.0:
        base[0, ID["A"]] = 0.0
    else:
        base[0] = _row_with_winner(product, [ID[t] for t in others])
    base[1, 3] = 0.0
    reader = build_reader("v16", base)
    assert reader.predict(crop()) == ("A", expected)


V_TABLE = [
    # (name, scores per position as {id: score}, allowed region, expected text, expected confidence)
    ("end id first", [{3: 10.0}], "univ", "", 99),
    ("ids 0 to 2 lower the confidence only", [{0: 10.0}, {1: 10.0}, {2: 10.0}, {ID["7"]: 10.0}, {3: 10.0}],
     "univ", "7", 99),
    ("tie goes to the lowest id", [{ID["B"]: 5.0, ID["A"]: 5.0}, {3: 10.0}], "univ", "A", 44),
    ("region restricts and renormalises", [{ID["A"]: 10.0, ID["5"]: 2.0}, {3: 10.0}], "kor", "5", 36),
    ("no end id: every position is decoded", [{ID["1"]: 10.0}] * 4, "univ", "1111", 99),
]


@pytest.mark.parametrize("name, positions, region, text, confidence", V_TABLE, ids=[row[0] for row in V_TABLE])
def test_decoding_table(build_reader, name, positions, region, text, confidence):
    base = np.zeros((len(positions), V), dtype=np.float32)
    for t, scores in enumerate(positions):
        for token, score in scores.items():
            base[t, token] = score
    reader = build_reader("v15", base, region=region)
    got = reader.predict(crop())
    assert got == (text, confidence) == numpy_reference(base, reader_ids(region))


def reader_ids(region):
    mappings = rm.reader_config()["national_mappings"]
    return range(V) if region == "univ" else mappings[region]


@pytest.mark.parametrize("allowed", [[], [V, V + 5], [2**64 - 1]])
def test_empty_or_out_of_range_allowed_list_decodes_unrestricted(build_reader, allowed):
    config = rm.reader_config(national_mappings={"kor": allowed})
    base = rm.scores_for_text("Z9", 4)
    reader = build_reader("v15", base, config=config, region="kor")
    assert reader.predict(crop()) == ("Z9", 99)


def test_list_without_end_id_decodes_every_position(build_reader):
    config = rm.reader_config(national_mappings={"kor": [ID["A"], ID["B"]]})
    base = rm.scores_for_text("A", 4)  # the end id wins position 1 but the region lacks it
    reader = build_reader("v15", base, config=config, region="kor")
    text, _ = reader.predict(crop())
    assert len(text) == 4 and set(text) <= {"A", "B"}


def test_zero_positions_read_empty_text_with_full_confidence(build_reader):
    reader = build_reader("v16", np.zeros((0, V), dtype=np.float32))
    assert reader.predict(crop()) == ("", 100)



def test_mean_of_the_wrong_length_fails_prediction_only_where_it_is_applied(build_reader):
    config = rm.reader_config(mean=(0.5, 0.5))
    with pytest.raises(ValueError, match="broadcast"):
        build_reader("v15", rm.scores_for_text("A", 3), config=config).predict(crop())
    assert build_reader("v16", rm.scores_for_text("A", 3), config=config).predict(crop()) == ("A", 99)

"""The first-generation reader: its public class, engine construction and greedy decoding."""

import numpy as np
import pytest

from support import reader_models as rm

VOCAB = rm.DEFAULT_VOCAB
V = len(VOCAB)
START, END = 1, 3
ID = {token: i for i, token in enumerate(VOCAB)}


def chain(*tokens, score=10.0):
    """A table that walks start -> tokens... -> end with one clear winner per step."""
    ids = [START] + [ID[t] for t in tokens] + [END]
    return rm.transition_table(V, {a: {b: score} for a, b in zip(ids, ids[1:])})


def crop():
    return np.full((20, 60, 3), 100, dtype=np.uint8)


def greedy_reference(table, max_len):
    """Greedy decoding over the table with the array library's float32 softmax."""
    ids, conf, last = [], np.float32(1.0), START
    for _ in range(max_len):
        row = table[last]
        e = np.exp(row - row.max())
        probs = e / e.sum()
        idx = int(np.argmax(probs))
        conf = np.float32(conf * probs[idx])
        ids.append(idx)
        if idx == END:
            break
        last = idx
    return ids, int(float(conf) * 100.0)


def test_reads_the_chain_with_one_decoder_run_per_token(first_gen, counting):
    table = chain("A", "B", "7")
    reader = first_gen(table)
    reader.inference.decoder_session = counting(reader.inference.decoder_session)
    ids, confidence = greedy_reference(table, 8)
    assert reader.predict(crop()) == ("AB7", confidence)
    feeds = reader.inference.decoder_session.feeds
    assert [f["input_ids"].tolist() for f in feeds] == [[[1]], [[1, 14]], [[1, 14, 15]], [[1, 14, 15, 11]]]
    assert all(f["input_ids"].dtype == np.int64 for f in feeds)


def test_pil_crops_are_read_too(first_gen):
    from PIL import Image

    assert first_gen(chain("K"), max_seq_length=4).predict(Image.fromarray(crop()))[0] == "K"


def test_confidence_is_the_truncated_float32_product(first_gen):
    table = rm.transition_table(V, {START: {ID["A"]: 1.0, ID["B"]: 0.0}, ID["A"]: {END: 2.0, ID["C"]: 0.5}})
    ids, confidence = greedy_reference(table, 8)
    assert ids == [ID["A"], END]
    assert first_gen(table).predict(crop()) == ("A", confidence)


@pytest.mark.parametrize(
    "table, max_len, text, runs",
    [
        (chain(), 8, "", 1),                       # end id first: one run
        (chain("A", "B"), 0, "", 0),               # no steps at all: decode([]) and 100
        (rm.transition_table(V, {START: {ID["9"]: 5.0}, ID["9"]: {ID["9"]: 5.0}}), 5, "99999", 5),  # never ends
    ],
)
def test_run_counts(first_gen, counting, table, max_len, text, runs):
    reader = first_gen(table, max_seq_length=max_len)
    reader.inference.decoder_session = counting(reader.inference.decoder_session)
    result = reader.predict(crop())
    assert result[0] == text
    assert len(reader.inference.decoder_session.feeds) == runs
    if runs == 0:
        assert result[1] == 100
    else:
        assert result[1] == greedy_reference(table, max_len)[1]


def test_facade_errors(first_gen):
    reader = first_gen(chain("A"))
    with pytest.raises(ValueError, match="^Invalid input$"):
        reader.predict(None)
    reader.inference.feature_extractor2 = lambda image: ["not a dict"]
    with pytest.raises(ValueError, match="^Processing error$"):
        reader.predict(crop())
    del reader.inference
    assert reader.inference is None
    with pytest.raises(ValueError, match="^Invalid input$"):
        reader.predict(None)
    with pytest.raises(ValueError, match="^Operation failed$"):
        reader.predict(crop())


def test_engine_reports_codes_as_general_errors(first_gen):
    engine = first_gen(chain("A")).inference
    with pytest.raises(Exception) as failure:
        engine.predict(None)
    assert type(failure.value) is Exception and str(failure.value) == "INVALID_INPUT_IMAGE"
    with pytest.raises(ValueError, match="^Invalid input$"):
        engine.infer_image_to_text(None)
    assert engine.infer_image_to_text(crop()) == engine.predict(crop())


@pytest.mark.parametrize(
    "breakage",
    [
        lambda e: setattr(e, "feature_extractor2", lambda image: None),
        lambda e: setattr(e, "feature_extractor2", lambda image: {"pixel_values": [np.zeros((3, 4, 4))]}),
        lambda e: setattr(e, "feature_extractor2", lambda image: {"other": 1}),
        lambda e: e.cfg.__delitem__("max_seq_length"),
        lambda e: e.cfg.__setitem__("max_seq_length", "8"),
        lambda e: setattr(e, "custom_tokenizer", type("T", (), {"bos_token_id": "1"})()),
        lambda e: setattr(e.custom_tokenizer, "decode", lambda ids: 42),
        lambda e: setattr(e, "decoder_session", None),
    ],
)
def test_processing_failures_become_one_code(first_gen, breakage):
    engine = first_gen(chain("A")).inference
    breakage(engine)
    with pytest.raises(Exception) as failure:
        engine.predict(crop())
    assert type(failure.value) is Exception and str(failure.value) == "PROCESSING_FAILED"


def test_decode_may_return_none(first_gen):
    engine = first_gen(chain("A")).inference
    engine.custom_tokenizer.decode = lambda ids: None
    assert engine.predict(crop())[0] is None


def test_interrupts_pass_through(first_gen):
    engine = first_gen(chain("A")).inference

    def interrupted(image):
        raise KeyboardInterrupt

    engine.feature_extractor2 = interrupted
    with pytest.raises(KeyboardInterrupt):
        engine.predict(crop())


@pytest.mark.parametrize("version", [None, "", "nope", "v12_eu"])
def test_store_refusals_are_access_denied(store, version):
    from vantrel_anpr import vantrel_anpr_r

    with pytest.raises(ValueError, match="^Model access denied$"):
        vantrel_anpr_r.vt_anpr_ocr(version)
    assert store.calls == [("download_anpr_ocr_model", version or "")]


def test_store_results_of_another_length_are_access_denied(store):
    from vantrel_anpr import vantrel_anpr_r

    store.add("download_anpr_ocr_model", "eu", ["a", "b", "c"])
    with pytest.raises(ValueError, match="^Model access denied$"):
        vantrel_anpr_r.vt_anpr_ocr("eu")


@pytest.mark.parametrize("entries", [[1, 2, 3, 4], [None] * 4, ["missing-a", "missing-b", "missing-c", "missing-d"]])
def test_store_entries_that_are_no_readable_files_fail_initialisation(store, entries):
    from vantrel_anpr import vantrel_anpr_r

    store.add("download_anpr_ocr_model", "eu", entries)
    with pytest.raises(ValueError, match="^Model initialization failed$"):
        vantrel_anpr_r.vt_anpr_ocr("eu")


def test_version_must_be_text_or_none():
    from vantrel_anpr import vantrel_anpr_r

    with pytest.raises(TypeError):
        vantrel_anpr_r.vt_anpr_ocr(5)


@pytest.mark.parametrize("configure", ["", "max_seq_length: 8\n", "VoCab: [a, b]\nmax_seq_length: 8\n"])
def test_broken_models_fail_initialisation(store, tmp_path, configure):
    from vantrel_anpr import vantrel_anpr_r

    files = rm.write_first_gen_model(tmp_path, "eu", chain("A"))
    if configure.startswith("VoCab"):
        files.encoder.write_bytes(b"")  # a good configuration with an empty encoder
    else:
        files.configure.write_text(configure)
    store.add("download_anpr_ocr_model", "eu", files.paths)
    with pytest.raises(ValueError, match="^Model initialization failed$"):
        vantrel_anpr_r.vt_anpr_ocr("eu")


def test_verbose_construction_prints_nine_lines(first_gen, monkeypatch, capsys):
    monkeypatch.setenv("VANTREL_VERBOSE", "1")
    first_gen(chain("A"))
    lines = capsys.readouterr().out.splitlines()
    assert all(line.startswith("\x1b[91m[OCR] ") and line.endswith("\x1b[0m") for line in lines)
    texts = [line[len("\x1b[91m[OCR] "):-len("\x1b[0m")] for line in lines]
    assert texts[:3] == ["Initializing Vantrel ANPR OCR", "Model: test", "Downloading OCR models..."]
    assert texts[3].startswith("Models downloaded in ") and texts[3].endswith(" seconds")
    assert texts[4:6] == ["Initializing OCR inference engine...", "Loading encoder/decoder models..."]
    assert texts[6].startswith("Models loaded in ") and texts[7].startswith("Engine initialized in ")
    assert texts[8] == "Model ready for inference" and len(texts) == 9


@pytest.mark.parametrize("value", [None, "0", "abc", "-2"])
def test_quiet_construction(first_gen, monkeypatch, capsys, value):
    if value is not None:
        monkeypatch.setenv("VANTREL_VERBOSE", value)
    first_gen(chain("A"))
    assert capsys.readouterr().out == ""


def test_image_processor_comes_from_the_package_only(first_gen, tmp_path, monkeypatch):
    # A stand-alone module of the same name on the search path and in the working folder must
    # not be picked up.
    rogue = tmp_path / "rogue"
    rogue.mkdir()
    (rogue / "image_processor.py").write_text(
        "raise RuntimeError('stand-alone image_processor imported')\n"
    )
    monkeypatch.syspath_prepend(str(rogue))
    monkeypatch.chdir(rogue)
    reader = first_gen(chain("A"))
    assert type(reader.inference.feature_extractor2).__module__ == "vantrel_anpr.image_processor"
    assert type(reader.inference.custom_tokenizer).__module__ == "vantrel_anpr.tokenizer"
    assert reader.predict(crop())[0] == "A"

"""Readers built through the real model store from a local model server."""

import numpy as np
import pytest

from support import reader_models as rm
from support.model_server_fixture import server  # noqa: F401


def test_v16_reader_from_the_model_server(server, tmp_path):
    from vantrel_anpr import vantrel_anpr_r_v16

    files = rm.write_single_pass_model(tmp_path / "made", "fp32", rm.scores_for_text("KA55", 8))
    rm.publish_single_pass(server, "v16", "fp32", files)
    reader = vantrel_anpr_r_v16.vt_anpr_ocr_v16("v16_fp32", "univ", "cpu")
    assert reader.predict(np.zeros((10, 30, 3), dtype=np.uint8)) == ("KA55", 99)
    assert ("GET", "/v16/vantrel_anpr_r_v16_fp32_config.dat") in server.requests


def test_first_generation_reader_from_the_model_server(server, tmp_path):
    from vantrel_anpr import vantrel_anpr_r

    vocab = rm.DEFAULT_VOCAB
    ids = [1, vocab.index("Z"), 3]
    table = rm.transition_table(len(vocab), {a: {b: 10.0} for a, b in zip(ids, ids[1:])})
    files = rm.write_first_gen_model(tmp_path / "made", "eu", table)
    rm.publish_first_gen(server, "eu", files)
    reader = vantrel_anpr_r.vt_anpr_ocr("eu")
    assert reader.predict(np.zeros((10, 30, 3), dtype=np.uint8))[0] == "Z"


def test_v14_and_v15_readers_from_the_model_server(server, tmp_path):
    from vantrel_anpr import vantrel_anpr_r_wrapper

    for generation, name, text in [("v14", "micro_fp32", "B14"), ("v15", "micro_int8", "C15")]:
        files = rm.write_single_pass_model(tmp_path / generation, name, rm.scores_for_text(text, 6))
        rm.publish_single_pass(server, generation, name, files)
        reader = vantrel_anpr_r_wrapper.vt_anpr_ocr(name, "univ", generation, "cpu")
        assert reader.predict([np.zeros((10, 30, 3), dtype=np.uint8)]) == [(text, 99)]


def test_unreachable_server_without_cache(server):
    from vantrel_anpr import vantrel_anpr_r, vantrel_anpr_r_v15

    server.set_mode("offline")
    with pytest.raises(RuntimeError, match=r"^Load failed \(rv15\)$"):
        vantrel_anpr_r_v15.vt_anpr_ocr_v15("pico_fp32", "univ")
    with pytest.raises(ValueError, match="^Model access denied$"):
        vantrel_anpr_r.vt_anpr_ocr("eu")

"""Readers built through the real model store from a local model server."""

import numpy as np
import pytest

from support import reader_models as rm
from support.model_server import ModelServer


@pytest.fixture
def server(tmp_path, monkeypatch, home):
    with ModelServer(tmp_path / "served") as model_server:
        monkeypatch.setenv("VANTREL_MODEL_SERVER_URL", model_server.url)
        yield model_server


def test_v16_reader_from_the_model_server(server, tmp_path):
    from vantrel_anpr import vantrel_anpr_r_v16

    files = rm.write_single_pass_model(tmp_path / "made", "fp32", rm.scores_for_text("KA55", 8))
    server.put("v16/vantrel_anpr_r_v16_fp32.dat", files.model.read_bytes())
    server.put("v16/vantrel_anpr_r_v16_fp32_config.dat", files.config.read_bytes())
    reader = vantrel_anpr_r_v16.vt_anpr_ocr_v16("v16_fp32", "univ", "cpu")
    assert reader.predict(np.zeros((10, 30, 3), dtype=np.uint8)) == ("KA55", 99)
    assert ("GET", "/v16/vantrel_anpr_r_v16_fp32_config.dat") in server.requests


def test_first_generation_reader_from_the_model_server(server, tmp_path):
    from vantrel_anpr import vantrel_anpr_r

    vocab = rm.DEFAULT_VOCAB
    ids = [1, vocab.index("Z"), 3]
    table = rm.transition_table(len(vocab), {a: {b: 10.0} for a, b in zip(ids, ids[1:])})
    files = rm.write_first_gen_model(tmp_path / "made", "eu", table)
    for suffix, path in zip(["configure", "decoder_model", "encoder_model", "preprocessor_config"], files.paths):
        server.put(f"vantrel_anpr_r_eu_{suffix}.dat", open(path, "rb").read())
    reader = vantrel_anpr_r.vt_anpr_ocr("eu")
    assert reader.predict(np.zeros((10, 30, 3), dtype=np.uint8))[0] == "Z"


def test_unreachable_server_without_cache(server):
    from vantrel_anpr import vantrel_anpr_r, vantrel_anpr_r_v15

    server.set_mode("offline")
    with pytest.raises(RuntimeError, match=r"^Load failed \(rv15\)$"):
        vantrel_anpr_r_v15.vt_anpr_ocr_v15("pico_fp32", "univ")
    with pytest.raises(ValueError, match="^Model access denied$"):
        vantrel_anpr_r.vt_anpr_ocr("eu")

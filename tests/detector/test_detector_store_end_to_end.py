"""Detectors built by name through the real model store, from a local model server."""

import numpy as np
import pytest

from support.detector_models import first_gen_model, single_pass_model, single_pass_rows, v10_rows
from support.model_server_fixture import server  # noqa: F401

PLATES = [(100, 200, 300, 260), (500, 400, 700, 460), (900, 100, 1100, 160)]
IMAGE = np.zeros((720, 1280, 3), np.uint8)


def rounded(found, key):
    return sorted(tuple(round(v, 3) for v in d[key]) for d in found)


def test_v16_and_v14_detect_three_plates(server, d14, d16):
    rows = single_pass_rows(PLATES, 1280, 720)
    server.put("v16/vantrel_anpr_d_v16_640p_fp32.dat", single_pass_model(640, rows).SerializeToString())
    server.put("vantrel_anpr_d_v14_pico_320p_fp32.dat", single_pass_model(320, rows).SerializeToString())
    assert rounded(d16.vt_anpr_detector_v16("v16_640p_fp32").detector(IMAGE), "bbox") == PLATES
    assert rounded(d14.vt_anpr_detector_v14("pico_320p_fp32").detector(IMAGE), "bbox") == PLATES
    assert server.requests[-1] == ("GET", "/vantrel_anpr_d_v14_pico_320p_fp32.dat")


def test_first_generation_detects_three_plates(server, d1):
    out = np.zeros((1, 300, 6), np.float32)
    out[0, :3] = v10_rows(PLATES, 1280, 720)
    server.put("vantrel_anpr_d_v10_nano.dat", first_gen_model(out).SerializeToString())
    assert rounded(d1.vt_anpr_detector("v10_nano").detector(IMAGE), "box") == PLATES
    with pytest.raises(ValueError, match="^Model access denied$"):
        d1.vt_anpr_detector("v10_tiny")


def test_trt_back_end_fails_with_the_store(server, d16, monkeypatch):
    monkeypatch.setattr(d16, "HAS_TENSORRT", True)
    with pytest.raises(RuntimeError, match=r"^Model load failed \(dv16\)$") as info:
        d16.vt_anpr_detector_v16("640p_fp32", "trt")
    assert isinstance(info.value.__context__, ValueError)
    assert str(info.value.__context__) == "Download failed (dadmv16)"


def test_missing_file_on_the_server(server, d14):
    with pytest.raises(RuntimeError, match=r"^Model load failed \(dv14\)$") as info:
        d14.vt_anpr_detector_v14("large_640p_fp16")
    assert str(info.value.__context__) == "Download failed (dadmv14)"

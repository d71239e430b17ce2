"""The reader factory by version word."""

import pytest

from support import reader_models as rm
from vantrel_anpr import vantrel_anpr_r_wrapper

BASE = rm.scores_for_text("A", 3)


@pytest.fixture
def served(store, tmp_path):
    for operation, name in [("download_anpr_ocr_v14_model", "pico_fp32"), ("download_anpr_ocr_v15_model", "pico_fp32"),
                            ("download_anpr_ocr_v16_model", "fp32")]:
        files = rm.write_single_pass_model(tmp_path / operation, name, BASE)
        store.add(operation, name, files.paths)
    return store


@pytest.mark.parametrize(
    "kwargs, cls",
    [
        ({"model": "fp32"}, "vt_anpr_ocr_v16_base"),
        ({"model": "fp32", "version": None}, "vt_anpr_ocr_v16_base"),
        ({"model": "fp32", "version": ""}, "vt_anpr_ocr_v16_base"),
        ({"model": "fp32", "version": "V16"}, "vt_anpr_ocr_v16_base"),
        ({"model": "pico_fp32", "version": "V15"}, "vt_anpr_ocr_v15_base"),
        ({"model": "pico_fp32", "version": "15"}, "vt_anpr_ocr_v15_base"),
        ({"model": "pico_fp32", "version": "v14"}, "vt_anpr_ocr_v14_base"),
        ({"model": "pico_fp32", "version": "14", "backend": "cpu"}, "vt_anpr_ocr_v14_base"),
    ],
)
def test_version_words_pick_the_generation(served, kwargs, cls):
    reader = vantrel_anpr_r_wrapper.vt_anpr_ocr(region="univ", **kwargs)
    assert type(reader).__name__ == cls


@pytest.mark.parametrize("version", ["latest", "v16 ", "v17", "١٦"])
def test_unknown_versions_fail_before_any_fetch(served, version):
    with pytest.raises(ValueError) as failure:
        vantrel_anpr_r_wrapper.vt_anpr_ocr("fp32", "univ", version)
    assert str(failure.value) == f"Invalid version: {version}. Use 'v14', 'v15', or 'v16'"
    assert served.calls == []


@pytest.mark.parametrize("argument", ["model", "region", "version", "backend"])
def test_arguments_must_be_text_or_none(served, argument):
    kwargs = {"model": "fp32", "region": "univ", "version": "v16", "backend": "auto", argument: 16}
    with pytest.raises(TypeError, match=argument):
        vantrel_anpr_r_wrapper.vt_anpr_ocr(**kwargs)


def test_generation_failures_pass_through(served):
    with pytest.raises(ValueError, match="^Invalid model: fp32$"):
        vantrel_anpr_r_wrapper.vt_anpr_ocr("fp32", "univ", "v15")


def test_factory_is_looked_up_at_call_time(served, monkeypatch):
    from vantrel_anpr import vantrel_anpr_r_v15

    calls = []
    monkeypatch.setattr(vantrel_anpr_r_v15, "vt_anpr_ocr_v15", lambda *args: calls.append(args) or "reader")
    assert vantrel_anpr_r_wrapper.vt_anpr_ocr("m", None, "v15", None) == "reader"
    assert calls == [("m", None, None)]
    assert vantrel_anpr_r_wrapper.__all__ == ["vt_anpr_ocr"]

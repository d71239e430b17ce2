"""Building single-pass readers: model names, the model store, ReaderConfig, back ends, lines."""

import importlib
import json

import pytest

from support import reader_models as rm

BASE = rm.scores_for_text("A", 3)


def module(generation):
    return importlib.import_module(f"vantrel_anpr.vantrel_anpr_r_{generation}")


def serve(store, tmp_path, operation, name, config=None):
    files = rm.write_single_pass_model(tmp_path, name, BASE, config=config)
    store.add(operation, name, files.paths)
    return files


def test_prefix_is_dropped_for_the_store_and_region_word_resolved(store, tmp_path):
    serve(store, tmp_path, "download_anpr_ocr_v15_model", "small_int8")
    reader = module("v15").vt_anpr_ocr_v15("v15_small_int8", "europe")
    assert store.calls == [("download_anpr_ocr_v15_model", "small_int8")]
    assert reader.current_region == "euplus"
    assert type(reader).__name__ == "vt_anpr_ocr_v15_base"


@pytest.mark.parametrize(
    "generation, name",
    [("v15", "V15_small_int8"), ("v15", "v15_"), ("v15", "v15_v15_small_int8"), ("v14", "small_int8"),
     ("v16", "small_fp32"), ("v16", "FP32"), ("v14", "")],
)
def test_names_outside_the_list_are_refused_before_the_store(store, generation, name):
    factory = getattr(module(generation), f"vt_anpr_ocr_{generation}")
    with pytest.raises(ValueError) as failure:
        factory(name, "univ")
    assert str(failure.value) == f"Invalid model: {name}"
    assert store.calls == []


@pytest.mark.parametrize("name", ["int8", "v16_int8"])
def test_v16_accepts_its_names_with_or_without_prefix(store, tmp_path, name):
    serve(store, tmp_path, "download_anpr_ocr_v16_model", "int8")
    assert type(module("v16").vt_anpr_ocr_v16(name, "univ")).__name__ == "vt_anpr_ocr_v16_base"
    assert store.calls == [("download_anpr_ocr_v16_model", "int8")]


def test_model_name_none_is_an_attribute_error(store):
    with pytest.raises(AttributeError):
        module("v16").vt_anpr_ocr_v16(None, "univ")


@pytest.mark.parametrize("argument", ["model_name", "region", "backend"])
def test_constructor_arguments_must_be_text_or_none(argument):
    cls = module("v16").vt_anpr_ocr_v16_base
    kwargs = {"model_name": "fp32", "region": "univ", "backend": "cpu", argument: 3}
    with pytest.raises(TypeError, match=argument):
        cls(**kwargs)


def broken_configs():
    good = rm.reader_config()
    cases = {"missing max_seq_length": {k: v for k, v in good.items() if k != "max_seq_length"},
             "top level array": [good],
             "vocab not a list": dict(good, vocab="abc"),
             "national_mappings not a mapping": dict(good, national_mappings=[1, 2]),
             "input_size of one": dict(good, input_size=[16])}
    return list(cases.items())


@pytest.mark.parametrize("case, config", broken_configs(), ids=[c for c, _ in broken_configs()])
def test_broken_reader_configs_fail_the_load(store, tmp_path, case, config):
    files = rm.write_single_pass_model(tmp_path, "pico_fp32", BASE)
    files.config.write_text(json.dumps(config))
    store.add("download_anpr_ocr_v14_model", "pico_fp32", files.paths)
    with pytest.raises(RuntimeError, match=r"^Load failed \(rv14\)$"):
        module("v14").vt_anpr_ocr_v14("pico_fp32", "univ")


def test_extra_config_keys_load(store, tmp_path):
    serve(store, tmp_path, "download_anpr_ocr_v14_model", "pico_fp32", config=dict(rm.reader_config(), extra=1))
    assert module("v14").vt_anpr_ocr_v14("pico_fp32", "univ").current_region == "univ"


@pytest.mark.parametrize(
    "paths",
    [None, [], ["only-one"], "not a list", ("a", "b"), [1, 2]],
)
def test_store_results_other_than_two_paths_fail_the_load(monkeypatch, paths):
    store_module = importlib.import_module("vantrel_anpr.vantrel_anpr_p")
    monkeypatch.setattr(store_module, "download_anpr_ocr_v16_model", lambda name: paths)
    with pytest.raises(RuntimeError, match=r"^Load failed \(rv16\)$"):
        module("v16").vt_anpr_ocr_v16("fp32", "univ")


def test_store_failure_and_empty_files_surface_as_load_failure(store, tmp_path):
    with pytest.raises(RuntimeError, match=r"^Load failed \(rv15\)$") as failure:
        module("v15").vt_anpr_ocr_v15("pico_fp32", "univ")
    assert "daomv15" not in str(failure.value)
    files = serve(store, tmp_path, "download_anpr_ocr_v15_model", "pico_fp32")
    files.model.write_bytes(b"")
    with pytest.raises(RuntimeError, match=r"^Load failed \(rv15\)$"):
        module("v15").vt_anpr_ocr_v15("pico_fp32", "univ")


class RecordingSession:
    """Stands in for onnxruntime.InferenceSession and records how it was made."""

    made = []

    def __init__(self, model, *args, **kwargs):
        RecordingSession.made.append((type(model), args, kwargs))
        self.providers = kwargs["providers"]

    def get_providers(self):
        return self.providers[-1:]


@pytest.mark.parametrize(
    "backend, available, expected",
    [
        ("cpu", ["CUDAExecutionProvider", "CPUExecutionProvider"], ["CPUExecutionProvider"]),
        ("CPU", ["CUDAExecutionProvider", "CPUExecutionProvider"], ["CUDAExecutionProvider", "CPUExecutionProvider"]),
        ("dml", ["CPUExecutionProvider"], ["CPUExecutionProvider"]),
        ("dml", ["DmlExecutionProvider", "CPUExecutionProvider"], ["DmlExecutionProvider", "CPUExecutionProvider"]),
        ("cuda", ["CPUExecutionProvider"], ["CPUExecutionProvider"]),
        (None, ["DmlExecutionProvider", "CUDAExecutionProvider"],
         ["CUDAExecutionProvider", "DmlExecutionProvider", "CPUExecutionProvider"]),
    ],
)
def test_backend_words_choose_providers(store, tmp_path, monkeypatch, backend, available, expected):
    import onnxruntime

    serve(store, tmp_path, "download_anpr_ocr_v16_model", "fp32")
    monkeypatch.setattr(onnxruntime, "get_available_providers", lambda: list(available))
    monkeypatch.setattr(onnxruntime, "InferenceSession", RecordingSession)
    RecordingSession.made.clear()
    module("v16").vt_anpr_ocr_v16("fp32", "univ", backend)
    [(model_type, args, kwargs)] = RecordingSession.made
    assert (model_type, kwargs) == (bytes, {"providers": expected})
    # Options that change only speed: the computation stays ONNX Runtime's default one.
    [options] = args or [onnxruntime.SessionOptions()]
    assert options.graph_optimization_level == onnxruntime.SessionOptions().graph_optimization_level


def test_verbose_build_prints_its_lines_in_order(store, tmp_path, monkeypatch, capsys):
    serve(store, tmp_path, "download_anpr_ocr_v15_model", "small_int8")
    monkeypatch.setenv("VANTREL_VERBOSE", "2")
    module("v15").vt_anpr_ocr_v15("v15_small_int8", "europe", "cuda")
    lines = capsys.readouterr().out.splitlines()
    assert all(line.startswith("\x1b[96m[OCR-V15] ") and line.endswith("\x1b[0m") for line in lines)
    texts = [line[len("\x1b[96m[OCR-V15] "):-len("\x1b[0m")] for line in lines]
    assert texts[:4] == ["Initializing Vantrel ANPR OCR V15 (2026)", "Model: v15_small_int8, Region: europe, Backend: cuda",
                         "Initializing V15: v15_small_int8, region: europe", "Downloading: small_int8"]
    assert texts[4].startswith("Downloaded in ") and texts[4].endswith("s")
    letters = len(rm.reader_config()["national_mappings"]["euplus"])
    assert texts[5:8] == [f"Region set to: euplus ({letters} chars)", "Initializing runtime...",
                          "Backend: cuda, Provider: CPUExecutionProvider"]
    assert texts[8].startswith("Ready in ") and len(texts) == 9


@pytest.mark.parametrize("value", ["0", "abc", "1.5", "-3"])
def test_quiet_builds(store, tmp_path, monkeypatch, capsys, value):
    serve(store, tmp_path, "download_anpr_ocr_v14_model", "pico_fp32")
    monkeypatch.setenv("VANTREL_VERBOSE", value)
    module("v14").vt_anpr_ocr_v14("pico_fp32", "univ")
    assert capsys.readouterr().out == ""


def test_module_surface():
    for generation in ("v14", "v15", "v16"):
        m = module(generation)
        assert m.__all__ == [f"vt_anpr_ocr_{generation}"]
        assert hasattr(m, f"vt_anpr_ocr_{generation}_base") and hasattr(m, "REGION_MAPPING")

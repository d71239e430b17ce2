"""Back-end probing and choice, the class the factory builds, and the sessions it makes."""

import numpy as np
import onnxruntime
import pytest

CUDA, DML, TRT_EP, CPU = (
    "CUDAExecutionProvider",
    "DmlExecutionProvider",
    "TensorrtExecutionProvider",
    "CPUExecutionProvider",
)


@pytest.fixture(params=["v14", "v16"])
def module(request, d14, d16):
    return d14 if request.param == "v14" else d16


@pytest.mark.parametrize(
    "available, has_trt, probed",
    [
        ([CPU], False, ["cpu"]),
        ([DML, CPU], False, ["cpu", "dml"]),
        ([CUDA, DML, CPU], False, ["cpu", "dml", "cuda"]),
        ([TRT_EP, CUDA, CPU], False, ["cpu", "cuda", "trt_onnx"]),
        ([TRT_EP, CUDA, CPU], True, ["cpu", "cuda", "trt"]),
    ],
)
def test_probe(module, providers, monkeypatch, available, has_trt, probed):
    providers(available)
    monkeypatch.setattr(module, "HAS_TENSORRT", has_trt)
    assert module.detect_available_backends() == probed


def test_probe_failure_keeps_the_list_so_far(module, monkeypatch):
    def broken():
        raise RuntimeError("no runtime")

    monkeypatch.setattr(onnxruntime, "get_available_providers", broken)
    assert module.detect_available_backends() == ["cpu"]


@pytest.mark.parametrize(
    "available, has_trt, requested, resolved",
    [
        ([CUDA, DML, CPU], False, "auto", "cuda"),
        ([DML, CPU], False, "auto", "dml"),
        ([CPU], False, "auto", "cpu"),
        ([CUDA, CPU], True, "auto", "cuda"),
        ([CPU], True, "auto", "cpu"),
        ([CPU], False, "cuda", "cpu"),
        ([CPU], False, "dml", "cpu"),
        ([DML, CPU], False, "directml", "cpu"),
        ([CUDA, CPU], False, None, "cpu"),
        ([CUDA, CPU], False, 7, "cpu"),
        ([DML, CPU], False, "dml", "dml"),
        ([TRT_EP, CPU], False, "trt", "trt_onnx"),
        ([CPU], False, "trt", "cpu"),
        ([CPU], True, "trt", "trt"),
    ],
)
def test_choice(module, providers, monkeypatch, available, has_trt, requested, resolved):
    providers(available)
    monkeypatch.setattr(module, "HAS_TENSORRT", has_trt)
    assert module.get_best_backend(requested) == resolved


class SessionRecorder:
    """Records how sessions are created and creates them on the CPU provider."""

    def __init__(self, monkeypatch):
        self.calls = []
        real = onnxruntime.InferenceSession

        def create(model, *args, providers=None, **kwargs):
            options = args[0] if args else kwargs.get("sess_options")
            self.calls.append({"model": model, "options": options, "providers": providers})
            return real(model, providers=[CPU])

        monkeypatch.setattr(onnxruntime, "InferenceSession", create)


@pytest.fixture
def sessions(monkeypatch):
    return SessionRecorder(monkeypatch)


@pytest.mark.parametrize(
    "available, requested, suffix, session_providers",
    [
        ([CUDA, DML, CPU], "cuda", "_cuda", [CUDA, CPU]),
        ([CUDA, DML, CPU], "dml", "_dml", [DML, CPU]),
        ([CUDA, DML, CPU], "auto", "_cuda", [CUDA, CPU]),
        ([CUDA, DML, CPU], "cpu", "_cpu", [CPU]),
        ([TRT_EP, CPU], "trt", "_cpu", [CPU]),
    ],
)
def test_factory_builds_the_class_of_the_resolved_back_end(
    build, store, sessions, providers, available, requested, suffix, session_providers
):
    providers(available)
    detector = build("v16", "640p_fp32", backend=requested)
    assert type(detector).__name__ == "vt_anpr_detector_v16" + suffix
    assert sessions.calls[-1]["providers"] == session_providers
    assert store.asked == ["640p_fp32"]
    assert isinstance(sessions.calls[-1]["model"], bytes)


def test_trt_onnx_asks_the_store_for_the_onnx_stem(build, store, providers, d14):
    providers([TRT_EP, CPU])
    detector = build("v14", "pico_320p_fp32", backend="trt")
    assert type(detector).__name__ == "vt_anpr_detector_v14_cpu"
    assert detector.backend == "trt_onnx"
    assert store.asked == ["pico_320p_fp32"]


@pytest.mark.parametrize(
    "gen, name, plain",
    [("v14", "pico_320p_fp16", True), ("v14", "pico_320p_fp32", False), ("v16", "320p_fp32", False)],
)
def test_fp16_models_run_without_graph_optimisation(build, sessions, gen, name, plain):
    build(gen, name)
    options = sessions.calls[-1]["options"]
    if plain:
        assert options.graph_optimization_level == onnxruntime.GraphOptimizationLevel.ORT_DISABLE_ALL
    else:
        assert_default_results(options)


def test_v16_direct_fp16_still_uses_default_options(store, sessions, d16):
    from support.detector_models import single_pass_model

    store.add("download_anpr_detector_v16_model", "320p_fp16", single_pass_model(320))
    d16.vt_anpr_detector_v16_cpu("320p", "cpu", "fp16")
    assert_default_results(sessions.calls[-1]["options"])


def assert_default_results(options):
    """Options that leave what the session computes as ONNX Runtime's defaults do: only the
    speed settings (thread count, spinning) may differ."""
    default = onnxruntime.SessionOptions()
    if options is None:
        return
    assert options.graph_optimization_level == default.graph_optimization_level
    assert options.execution_mode == default.execution_mode
    assert options.use_deterministic_compute == default.use_deterministic_compute


@pytest.mark.parametrize(
    "gen, cls, backend, available, stem",
    [
        ("v14", "_cuda", "cuda", [CUDA, CPU], "pico_320p_fp16"),
        ("v14", "_cpu", "cpu", [CUDA, CPU], "pico_320p_fp32"),
        ("v14", "_dml", "dml", [DML, CPU], "pico_320p_fp32"),
        ("v16", "_cuda", "cuda", [CUDA, CPU], "320p_fp32"),
        ("v16", "_cpu", "cpu", [CPU], "320p_fp32"),
    ],
)
def test_direct_construction_resolves_auto_precision(store, providers, d14, d16, gen, cls, backend, available, stem):
    providers(available)
    module = d14 if gen == "v14" else d16
    args = ("pico", "320p") if gen == "v14" else ("320p",)
    with pytest.raises(RuntimeError):  # the stand-in store has no file: only the stem matters here
        getattr(module, f"vt_anpr_detector_{gen}{cls}")(*args, backend)
    assert store.asked == [stem]


def test_v16_480p_gets_a_640_input(build, store, d16):
    from support.detector_models import single_pass_model

    store.add("download_anpr_detector_v16_model", "480p_fp32", single_pass_model(640))
    detector = d16.vt_anpr_detector_v16_cpu("480p", "cpu", "auto")
    assert (detector.input_height, detector.input_width, detector.precision) == (640, 640, "fp32")


def test_v14_480p_gets_a_480_input(store, d14):
    from support.detector_models import single_pass_model

    store.add("download_anpr_detector_v14_model", "pico_480p_fp32", single_pass_model(480))
    detector = d14.vt_anpr_detector_v14_cpu("pico", "480p")
    assert detector._preprocess(np.zeros((10, 10, 3), np.uint8)).shape == (1, 3, 480, 480)


@pytest.mark.parametrize(
    "args, stem",
    [
        (("pico", "320p", "trt", "fp32"), "pico_320p_trt_fp16"),
        (("pico", "320p", "trt", "fp8"), "pico_320p_trt_fp8"),
        (("pico", "320p", "cuda", "fp16"), "pico_320p_fp16"),
        (("pico", "320p", None, "fp32"), "pico_320p_fp32"),
    ],
)
def test_v14_file_stem(d14, args, stem):
    assert d14.get_model_filename(*args) == stem


@pytest.mark.parametrize(
    "args, stem",
    [
        (("320p", "trt", "fp32"), "320p_trt_fp16"),
        (("320p", "trt", "fp8"), "320p_trt_fp8"),
        (("640p", "cuda", "fp32"), "640p_fp32"),
        (("640p", None, "fp32"), "640p_fp32"),
    ],
)
def test_v16_file_stem(d16, args, stem):
    assert d16.get_v16_model_filename(*args) == stem


def test_model_name_parsing(d14, d16):
    assert d14.parse_v14_model_string("v14_small_640p_fp16") == ("small", "640p", "fp16")
    assert d14.parse_v14_model_string("small_640p") == (None, None, None)
    assert d16.parse_v16_model_string("v16_320p_fp32") == ("320p", "fp32")
    assert d16.parse_v16_model_string("320p_fp32") == ("320p", "fp32")
    assert d16.parse_v16_model_string("small_320p_fp32") == (None, None)


def test_export_lists(d14, d16, d1):
    assert d14.__all__ == ["vt_anpr_detector_v14"]
    assert d16.__all__ == ["vt_anpr_detector_v16"]
    assert d1.__all__ == ["vt_anpr_detector"]

"""Model names, load failures with their first failure kept as context, console lines, and
Python subclasses that replace the overridable operations."""

import numpy as np
import pytest

from support.detector_models import single_pass_model

GREEN, RESET = "\x1b[92m", "\x1b[0m"


@pytest.mark.parametrize(
    "gen, name",
    [
        ("v14", "v14_nano_320p_fp32"),
        ("v14", "small_480p_fp32"),
        ("v14", "640p_fp32"),
        ("v16", "640p_fp16"),
        ("v16", "480p_fp32"),
        ("v16", "v14_small_640p_fp32"),
        ("v16", "v16_v16_640p_fp32"),
    ],
)
def test_invalid_names(d14, d16, store, gen, name):
    factory = d14.vt_anpr_detector_v14 if gen == "v14" else d16.vt_anpr_detector_v16
    with pytest.raises(ValueError, match=f"^Invalid model: {name}$"):
        factory(name)
    assert store.asked == []


@pytest.mark.parametrize("gen, name, stem", [
    ("v14", "v14_small_640p_fp16", "small_640p_fp16"),
    ("v14", "small_640p_fp16", "small_640p_fp16"),
    ("v16", "v16_640p_fp32", "640p_fp32"),
    ("v16", "640p_fp32", "640p_fp32"),
])
def test_prefix_is_dropped_for_the_store(build, store, gen, name, stem):
    build(gen, name)
    assert store.asked == [stem]


def test_model_name_types(d16):
    with pytest.raises(AttributeError):
        d16.vt_anpr_detector_v16(None)
    with pytest.raises(TypeError):
        d16.vt_anpr_detector_v16(640)
    with pytest.raises(TypeError):
        d16.vt_anpr_detector_v16_cpu(320)


@pytest.mark.parametrize(
    "gen, args",
    [
        ("v16", (b"320p",)),
        ("v16", ("320p", b"cpu")),
        ("v16", ("320p", "cpu", bytearray(b"fp32"))),
        ("v14", (b"pico", "320p")),
        ("v14", ("pico", "320p", "cpu", 32)),
    ],
)
def test_constructor_words_must_be_text_or_none(d14, d16, store, gen, args):
    module = d14 if gen == "v14" else d16
    with pytest.raises(TypeError):
        getattr(module, f"vt_anpr_detector_{gen}_cpu")(*args)
    assert store.asked == []


@pytest.mark.parametrize("gen", ["v14", "v16"])
def test_store_failure_is_kept_as_context(d14, d16, store, gen):
    module = d14 if gen == "v14" else d16
    name = "pico_320p_fp32" if gen == "v14" else "320p_fp32"
    with pytest.raises(RuntimeError, match=rf"^Model load failed \(d{gen}\)$") as info:
        getattr(module, f"vt_anpr_detector_{gen}")(name)
    context = info.value.__context__
    assert isinstance(context, ValueError) and str(context) == f"Download failed (dadm{gen})"
    assert info.value.__cause__ is None and not info.value.__suppress_context__


def test_empty_and_broken_model_files(d16, store):
    store.add("download_anpr_detector_v16_model", "320p_fp32", data=b"")
    with pytest.raises(RuntimeError, match=r"^Model load failed \(dv16\)$"):
        d16.vt_anpr_detector_v16("320p_fp32")
    store.add("download_anpr_detector_v16_model", "320p_fp32", data=b"not an onnx model")
    with pytest.raises(RuntimeError, match=r"^Model load failed \(dv16\)$") as info:
        d16.vt_anpr_detector_v16("320p_fp32")
    assert info.value.__context__ is not None


def test_the_store_must_return_a_path(d16, monkeypatch):
    monkeypatch.setattr(d16, "download_anpr_detector_v16_model", lambda name: 42)
    with pytest.raises(RuntimeError) as info:
        d16.vt_anpr_detector_v16("320p_fp32")
    assert isinstance(info.value.__context__, TypeError)


def test_base_class_has_no_back_end(d14, store):
    store.add("download_anpr_detector_v14_model", "pico_320p_fp32", single_pass_model(320))
    with pytest.raises(RuntimeError, match=r"^Model load failed \(dv14\)$") as info:
        d14.vt_anpr_detector_v14_base("pico", "320p")
    context = info.value.__context__
    assert isinstance(context, NotImplementedError)
    assert str(context) == "Subclass must implement _initialize_backend"


@pytest.mark.parametrize("gen", ["v14", "v16"])
def test_trt_through_the_factory_fails_with_this_store(d14, d16, store, monkeypatch, providers, gen):
    # The model store serves no TensorRT engines: the stem it is asked for does not exist there.
    module = d14 if gen == "v14" else d16
    monkeypatch.setattr(module, "HAS_TENSORRT", True)
    providers(["CPUExecutionProvider"])
    name = "pico_320p_fp32" if gen == "v14" else "320p_fp32"
    with pytest.raises(RuntimeError, match=rf"^Model load failed \(d{gen}\)$"):
        getattr(module, f"vt_anpr_detector_{gen}")(name, "trt")
    assert store.asked == ["pico_320p_trt_fp16" if gen == "v14" else "320p_trt_fp16"]


@pytest.mark.parametrize("gen, name, tag", [
    ("v14", "v14_pico_320p_fp32", "[DETECTOR] "),
    ("v16", "v16_320p_fp32", "[DETECTOR-V16] "),
])
def test_verbose_lines(build, capsys, monkeypatch, gen, name, tag):
    monkeypatch.setenv("VANTREL_VERBOSE", "1")
    build(gen, name, conf_thres=0.3, iou_thres=1)
    lines = capsys.readouterr().out.splitlines()
    assert all(line.startswith(GREEN + tag) and line.endswith(RESET) for line in lines)
    texts = [line[len(GREEN + tag):-len(RESET)] for line in lines]
    stem = name.split("_", 1)[1]
    assert texts[:6] == [
        f"Initializing Vantrel ANPR Detector {gen}",
        f"Model: {name}",
        "Backend: CPU",
        "Precision: fp32",
        "Confidence threshold: 0.3",
        "IoU threshold: 1",
    ]
    assert texts[6] == f"Downloading model: {stem}"
    assert texts[7].startswith("Model downloaded in ") and texts[7].endswith(" seconds")
    assert texts[8] == "Initializing CPU backend..."
    assert texts[9].startswith("Backend initialized in ")
    assert texts[10:] == ["Model ready for inference"]


@pytest.mark.parametrize("value", ["0", "abc", ""])
def test_quiet_without_verbosity(build, capsys, monkeypatch, value):
    monkeypatch.setenv("VANTREL_VERBOSE", value)
    build("v16", "320p_fp32")
    assert capsys.readouterr().out == ""


def test_print_detector(d14, d16, capsys):
    d14.print_detector(None)
    d16.print_detector("hello")
    assert capsys.readouterr().out == f"{GREEN}[DETECTOR] None{RESET}\n{GREEN}[DETECTOR-V16] hello{RESET}\n"


def test_python_subclass_replaces_operations(store, d16):
    store.add("download_anpr_detector_v16_model", "320p_fp32", single_pass_model(320))
    seen = []

    class Fixed(d16.vt_anpr_detector_v16_cpu):
        def _initialize_backend(self):
            seen.append(("init", len(self.model_data)))

        def _run_inference(self, tensor):
            seen.append(("run", tensor.shape))
            return np.array([[[0.5, 0.5, 0.5, 0.5, 0.9]]], np.float32)

    detector = Fixed("320p", "cpu")
    assert detector.session is None and detector.initialized
    found = detector.detector(np.zeros((100, 200, 3), np.uint8))
    assert found == [{"bbox": [50.0, 25.0, 150.0, 75.0], "score": float(np.float32(0.9)), "class": "license_plate"}]
    assert seen[0][0] == "init" and seen[0][1] > 0
    assert seen[1] == ("run", (1, 3, 320, 320))


def test_subclass_that_skips_the_load_is_not_initialized(d14):
    class Lazy(d14.vt_anpr_detector_v14_cpu):
        def _download_and_load_model(self, model_name):
            self.asked = model_name

    detector = Lazy("pico", "320p", "cpu", "fp16")
    assert detector.asked == "pico_320p_fp16"
    with pytest.raises(RuntimeError, match="^Detector not initialized$"):
        detector.detector(np.zeros((4, 4, 3), np.uint8))


@pytest.mark.parametrize("setting, seen", [(None, "1"), ("0", "0")])
def test_runtime_usage_reports_are_switched_off_unless_the_user_chose(tmp_path, setting, seen):
    """ONNX Runtime keeps a device identifier under ~/.cache/Microsoft and sends usage reports
    unless told not to before it starts; the package tells it, leaving a user's own value."""
    import os
    import subprocess
    import sys

    from support.child_process import child_env
    from support.detector_models import save

    model = tmp_path / "detector.onnx"
    save(single_pass_model(320), model)
    home = tmp_path / "home"
    home.mkdir()
    env = child_env(HOME=str(home))
    env.pop("ORT_DISABLE_TELEMETRY", None)
    if setting is not None:
        env["ORT_DISABLE_TELEMETRY"] = setting
    script = ("import os, sys, vantrel_anpr\n"
              "from vantrel_anpr import vantrel_anpr_d_v16 as d\n"
              "d.download_anpr_detector_v16_model = lambda name: sys.argv[1]\n"
              "d.vt_anpr_detector_v16('320p_fp32')\n"
              "print(os.environ['ORT_DISABLE_TELEMETRY'])\n")
    done = subprocess.run([sys.executable, "-c", script, str(model)], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == (0, seen + "\n", "")
    if setting is None:
        assert not (home / ".cache" / "Microsoft").exists()
        assert os.listdir(home) == []

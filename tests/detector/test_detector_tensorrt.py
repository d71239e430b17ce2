"""The TensorRT back end, built directly (the model store serves no engines) on stand-ins for
the TensorRT runtime and the CUDA bindings."""

import gc
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import vantrel_anpr

import tensorrt_fakes
from tensorrt_fakes import ENGINE_MAGIC, Config

STORE_OPERATION = {"v14": "download_anpr_detector_v14_model", "v16": "download_anpr_detector_v16_model"}


@pytest.fixture
def trt(monkeypatch, store, d14, d16):
    """trt(gen, resolution) -> (detector class arguments, state); the engine file is served."""

    def make(gen="v14", resolution="320p", config=None, engine=ENGINE_MAGIC):
        module = d14 if gen == "v14" else d16
        monkeypatch.setattr(module, "HAS_TENSORRT", True)
        size = 320 if resolution == "320p" else 640
        config = config or Config(size, size)
        state = tensorrt_fakes.install(monkeypatch, config)
        stem = f"pico_{resolution}_trt_fp16" if gen == "v14" else f"{resolution}_trt_fp16"
        store.add(STORE_OPERATION[gen], stem, data=engine)
        cls = getattr(module, f"vt_anpr_detector_{gen}_trt")
        args = ("pico", resolution, "trt") if gen == "v14" else (resolution, "trt")
        return (lambda: cls(*args)), state, config

    return make


@pytest.mark.parametrize("gen, resolution, input_bytes", [("v14", "320p", 1_228_800), ("v16", "640p", 4_915_200)])
def test_set_up_allocates_fixed_buffers_and_binds_them(trt, gen, resolution, input_bytes):
    build, state, _ = trt(gen, resolution)
    detector = build()
    assert detector.precision == "fp16" and detector.session is None
    assert detector.d_input.size == input_bytes and detector.d_output.size == 1000
    assert detector.output_size == 250
    assert state.addresses == {"images": int(detector.d_input), "output0": int(detector.d_output)}


def test_inference_goes_through_the_device_buffers(trt):
    build, state, config = trt("v16", "320p")
    config.rows[0] = [0.5, 0.5, 0.2, 0.2, 0.0]
    detector = build()
    white = np.full((100, 100, 3), 255, np.uint8)
    found = detector.detector(white)
    assert found[0]["bbox"] == pytest.approx([40.0, 40.0, 60.0, 60.0])
    assert found[0]["score"] == 1.0  # the white tensor's mean
    first = detector._run_inference(detector._preprocess(white))
    second = detector._run_inference(detector._preprocess(white))
    assert first is not second and first.shape == (1, 50, 5) and first.dtype == np.float32


def test_without_named_tensors_the_binding_list_is_used(trt):
    config = Config()
    config.named_tensors = False
    config.calls = ["execute_async_v2", "execute_async"]
    build, state, _ = trt(config=config)
    detector = build()
    assert state.addresses == {}
    detector.detector(np.zeros((10, 10, 3), np.uint8))
    assert state.used_calls == ["execute_async_v2"]


def test_no_execution_call_at_all(trt):
    config = Config()
    config.calls = []
    build, _, _ = trt(config=config)
    with pytest.raises(RuntimeError, match="^Failed to execute TensorRT inference - no compatible API found$"):
        build().detector(np.zeros((10, 10, 3), np.uint8))


def test_a_refused_execution_raises_instead_of_returning_stale_output(trt):
    build, _, config = trt()
    detector = build()
    detector.detector(np.zeros((10, 10, 3), np.uint8))
    config.result = False
    with pytest.raises(RuntimeError, match="^TensorRT inference failed$"):
        detector.detector(np.zeros((10, 10, 3), np.uint8))


def test_input_of_the_wrong_size_never_reaches_the_device(trt):
    build, _, _ = trt()
    with pytest.raises(ValueError):
        build()._run_inference(np.zeros((1, 3, 640, 640), np.float32))


@pytest.mark.parametrize(
    "field, value, message",
    [
        ("input_shape", (1, 3, 640, 640), "input shape (1, 3, 640, 640) differs from (1, 3, 320, 320)"),
        ("output_shape", (1, 100, 5), "output shape (1, 100, 5) does not hold 50 x 5 values"),
        ("output_dtype", "HALF", "TensorRT engine tensors must be 32-bit floats"),
    ],
)
def test_engine_that_does_not_fit_the_buffers_fails_the_load(trt, field, value, message):
    config = Config()
    setattr(config, field, value)
    build, state, _ = trt(config=config)
    with pytest.raises(RuntimeError, match=r"^Model load failed \(dv14\)$") as info:
        build()
    assert message in str(info.value.__context__)
    assert state.memory == {}


@pytest.mark.parametrize("gen", ["v14", "v16"])
def test_bad_engine_and_missing_runtime(trt, store, monkeypatch, d14, d16, gen):
    build, _, _ = trt(gen, engine=b"not an engine")
    with pytest.raises(RuntimeError, match=rf"^Model load failed \(d{gen}\)$") as info:
        build()
    assert str(info.value.__context__) == "Failed to deserialize TensorRT engine"
    # Without the runtime the back end re-resolves to "cpu": the ONNX stem is fetched, then the
    # TensorRT set-up refuses.
    monkeypatch.setattr(d14 if gen == "v14" else d16, "HAS_TENSORRT", False)
    store.add(STORE_OPERATION[gen], "pico_320p_fp32" if gen == "v14" else "320p_fp32", data=b"x")
    with pytest.raises(RuntimeError) as info:
        build()
    assert str(info.value.__context__) == "TensorRT not available"


def test_destruction_frees_the_buffers(trt):
    build, state, _ = trt()
    detector = build()
    del detector
    gc.collect()
    assert sorted(state.freed) == [1000, 1_228_800] and state.synchronized >= 1


def test_failed_set_up_frees_what_it_allocated(trt):
    config = Config()
    config.stream_fails = True
    build, state, _ = trt(config=config)
    with pytest.raises(RuntimeError):
        build()
    gc.collect()
    assert sorted(state.freed) == [1000, 1_228_800]


def test_calls_are_serialised_and_make_the_context_current(trt):
    build, state, config = trt()
    detector = build()
    config.execute_delay = 0.02
    image = np.zeros((10, 10, 3), np.uint8)
    threads = [threading.Thread(target=detector.detector, args=(image,)) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert state.max_active == 1
    assert {t.ident for t in threads} <= set(state.pushed_threads)


@pytest.mark.parametrize("installed, expected", [(True, "True"), (False, "False")])
def test_module_load_probes_the_runtime(tmp_path, installed, expected):
    # A fresh interpreter, since the probe runs once when the module loads.
    fakes = "import tensorrt_fakes, pytest; tensorrt_fakes.install(pytest.MonkeyPatch(), tensorrt_fakes.Config());" if installed else ""
    script = f"{fakes}import vantrel_anpr.vantrel_anpr_d_v14 as m; print(m.HAS_TENSORRT)"
    here = Path(__file__).parent
    package_root = Path(vantrel_anpr.__file__).parent.parent
    env_path = f"{here}:{here.parent}:{package_root}"
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env={"PYTHONPATH": env_path, "PATH": "/usr/bin:/bin", "HOME": str(tmp_path)})
    assert out.stdout.strip() == expected, out.stderr


def interrupt_once_inside_the_call(thread_id, code, armed, release):
    """Sends Ctrl-C to this process once thread `thread_id` has set `armed[0]` in `code` and lets go
    of the GIL with `code` still its innermost frame: nothing between setting the flag and the call
    that follows it can let go of the GIL, so the thread is then inside that call. Releases the
    held detector itself should the interrupt not end the call within 30 s."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        frame = sys._current_frames().get(thread_id)
        if armed[0] and frame is not None and frame.f_code is code:
            os.kill(os.getpid(), signal.SIGINT)
            break
        time.sleep(0.01)
    release.wait(30)
    release.set()


def test_ctrl_c_reaches_a_call_waiting_for_the_detector(trt, monkeypatch, ctrl_c_reaches_python):
    build, _, _ = trt()
    detector = build()
    image = np.zeros((10, 10, 3), np.uint8)
    holding, release = threading.Event(), threading.Event()
    execute = tensorrt_fakes.Context._execute

    def held(self, *args):  # keeps the detector until released
        holding.set()
        release.wait()
        return execute(self, *args)

    monkeypatch.setattr(tensorrt_fakes.Context, "_execute", held)
    busy = threading.Thread(target=detector.detector, args=(image,))
    busy.start()
    armed = [False]
    sender = threading.Thread(target=interrupt_once_inside_the_call,
                              args=(threading.get_ident(), sys._getframe().f_code, armed, release))
    try:
        assert holding.wait(60)
        sender.start()
        with pytest.raises(KeyboardInterrupt):
            armed[0] = True
            detector.detector(image)
        interrupted_while_held = not release.is_set()
    finally:
        release.set()
        busy.join()
        if sender.is_alive():
            sender.join()
    assert interrupted_while_held

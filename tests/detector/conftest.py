"""Fixtures of the detector tests: a stand-in for the model store's detector operations that
serves generated ONNX models, and the three detector modules."""

import importlib

import pytest

from support.detector_models import save

STORE_FAILURES = {
    "download_anpr_detector_v14_model": "Download failed (dadmv14)",
    "download_anpr_detector_v16_model": "Download failed (dadmv16)",
    "download_anpr_detector_model": "Operation failed (dadm)",
}


@pytest.fixture(scope="session")
def d14():
    return importlib.import_module("vantrel_anpr.vantrel_anpr_d_v14")


@pytest.fixture(scope="session")
def d16():
    return importlib.import_module("vantrel_anpr.vantrel_anpr_d_v16")


@pytest.fixture(scope="session")
def d1():
    return importlib.import_module("vantrel_anpr.vantrel_anpr_d")


class FakeStore:
    """Serves model files by the exact name a detector asks for and records every name asked.
    A name without a file fails as the store does, with its invalid-argument text."""

    def __init__(self, folder):
        self.folder = folder
        self.files = {}
        self.asked = []

    def add(self, operation, name, model=None, data=None):
        path = self.folder / f"{operation}-{name}.dat"
        if model is not None:
            save(model, path)
        else:
            path.write_bytes(data or b"")
        self.files[(operation, name)] = str(path)
        return path

    def operation(self, operation):
        def fetch(name):
            self.asked.append(name)
            try:
                return self.files[(operation, name)]
            except KeyError:
                raise ValueError(STORE_FAILURES[operation]) from None

        return fetch


@pytest.fixture
def store(tmp_path, monkeypatch, d14, d16, d1):
    fake = FakeStore(tmp_path)
    for module in (d14, d16, d1):
        for operation in STORE_FAILURES:
            if hasattr(module, operation):
                monkeypatch.setattr(module, operation, fake.operation(operation))
    return fake


@pytest.fixture
def providers(monkeypatch):
    """Sets the execution providers that ONNX Runtime reports: providers(["CUDAExecutionProvider", ...])."""
    import onnxruntime

    def set_list(names):
        monkeypatch.setattr(onnxruntime, "get_available_providers", lambda: list(names))

    return set_list


SINGLE_PASS_STORE = {"v14": "download_anpr_detector_v14_model", "v16": "download_anpr_detector_v16_model"}


@pytest.fixture
def build(store, d14, d16):
    """Builds a v14/v16 detector through its factory on a generated model that outputs `rows`.

    build("v16", "640p_fp32", rows=[[cx, cy, w, h, s]], backend="cpu", conf_thres=0.25)
    """
    from support.detector_models import single_pass_model

    def make(gen, name, rows=(), gain=None, output_dtype=None, output_rank=3, backend="cpu", **kwargs):
        import numpy as np

        module = d14 if gen == "v14" else d16
        stem = name[len(gen) + 1:] if name.startswith(gen + "_") else name
        size = 320 if "320p" in stem else 640
        model = single_pass_model(size, rows, gain, output_dtype or np.float32, output_rank)
        store.add(SINGLE_PASS_STORE[gen], stem, model)
        return getattr(module, f"vt_anpr_detector_{gen}")(name, backend, **kwargs)

    return make

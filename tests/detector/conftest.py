"""Fixtures of the detector tests: a stand-in for the model store's detector operations that
serves generated ONNX models, and the three detector modules."""

import importlib
import sys
import types

import pytest

from support.detector_models import save

STORE = "vantrel_anpr.vantrel_anpr_p"
STORE_FAILURES = {
    "download_anpr_detector_v14_model": "Download failed (dadmv14)",
    "download_anpr_detector_v16_model": "Download failed (dadmv16)",
    "download_anpr_detector_model": "Operation failed (dadm)",
}


def _refusing(text):
    def fetch(name):
        raise ValueError(text)

    return fetch


try:
    importlib.import_module(STORE)
except ImportError:
    # Without the store module the detector modules cannot load: a module that refuses every
    # name stands in for it (each test installs the files it needs through `store`).
    stand_in = types.ModuleType(STORE)
    for operation, text in STORE_FAILURES.items():
        setattr(stand_in, operation, _refusing(text))
    sys.modules[STORE] = stand_in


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

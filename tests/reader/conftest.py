"""Reader test fixtures: a model store that hands out generated models.

The readers import their model-store operation by name when they load and look it up again on
every call, so tests replace the operations on the store module.
"""

import importlib

import pytest

STORE = "vantrel_anpr.vantrel_anpr_p"
OPERATIONS = {
    "download_anpr_ocr_v14_model": "daomv14",
    "download_anpr_ocr_v15_model": "daomv15",
    "download_anpr_ocr_v16_model": "daomv16",
    "download_anpr_ocr_model": "daom",
}


class FakeStore:
    """Serves registered file paths by (operation, name); records every call."""

    def __init__(self):
        self.files = {}
        self.calls = []

    def add(self, operation, name, paths):
        self.files[(operation, name)] = list(paths)

    def operation(self, operation):
        code = OPERATIONS[operation]
        prefix = "Operation failed" if code == "daom" else "Download failed"

        def download(name):
            self.calls.append((operation, name))
            try:
                return list(self.files[(operation, name)])
            except KeyError:
                raise ValueError(f"{prefix} ({code})") from None

        return download


@pytest.fixture
def store(monkeypatch):
    fake = FakeStore()
    module = importlib.import_module(STORE)
    for operation in OPERATIONS:
        monkeypatch.setattr(module, operation, fake.operation(operation))
    return fake


GENERATIONS = {
    "v14": ("vantrel_anpr.vantrel_anpr_r_v14", "vt_anpr_ocr_v14", "download_anpr_ocr_v14_model", "small_fp32"),
    "v15": ("vantrel_anpr.vantrel_anpr_r_v15", "vt_anpr_ocr_v15", "download_anpr_ocr_v15_model", "small_int8"),
    "v16": ("vantrel_anpr.vantrel_anpr_r_v16", "vt_anpr_ocr_v16", "download_anpr_ocr_v16_model", "fp32"),
}


@pytest.fixture
def build_reader(store, tmp_path):
    """build_reader(generation, base, slope=None, config=None, region="univ", backend="cpu")
    writes a generated model, serves it under the generation's sample name and builds a reader."""
    from support import reader_models

    def build(generation, base, slope=None, config=None, region="univ", backend="cpu"):
        module_name, factory, operation, model_name = GENERATIONS[generation]
        files = reader_models.write_single_pass_model(tmp_path / generation, model_name, base, slope, config)
        store.add(operation, model_name, files.paths)
        module = importlib.import_module(module_name)
        return getattr(module, factory)(model_name, region, backend)

    return build


@pytest.fixture
def first_gen(store, tmp_path):
    """first_gen(table, **options) writes a first-generation model with the given transition
    table (see support.reader_models), serves it as "test" and builds vantrel_anpr_r.vt_anpr_ocr."""
    from support import reader_models

    def build(table, name="test", **options):
        files = reader_models.write_first_gen_model(tmp_path / name, name, table, **options)
        store.add("download_anpr_ocr_model", name, files.paths)
        from vantrel_anpr import vantrel_anpr_r

        return vantrel_anpr_r.vt_anpr_ocr(name)

    return build


class CountingSession:
    """Wraps an inference session and counts its runs."""

    def __init__(self, session):
        self.session = session
        self.feeds = []

    def run(self, output_names, feed, *args, **kwargs):
        self.feeds.append({name: value.copy() for name, value in feed.items()})
        return self.session.run(output_names, feed, *args, **kwargs)


@pytest.fixture
def counting():
    return CountingSession

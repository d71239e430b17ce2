"""Fixtures of the HTTP application tests: a clean server module, a configuration in a throw-away
home, stand-in models, and an application served on 127.0.0.1."""

import pytest

import vantrel_anpr
from support.server_app import StandInModel, clean_server, config, served  # noqa: F401 (fixtures)


@pytest.fixture
def models(monkeypatch):
    """Stand-in detector and reader factories in the package front."""
    for name in ("vt_anpr_detector_v16", "vt_anpr_detector_v14", "vt_anpr_ocr_v16", "vt_anpr_ocr_v15",
                 "vt_anpr_ocr_v14"):
        monkeypatch.setattr(vantrel_anpr, name, StandInModel)


@pytest.fixture
def client(config, models):
    """An HTTP client of the application built on `config`, served with stand-in models."""
    with served(config) as http:
        yield http

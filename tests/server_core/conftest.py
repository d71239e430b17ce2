"""Fixtures of the server core tests: the module with its shared state reset around each test,
and stand-ins for the library's factories and clients."""

import pytest

import vantrel_anpr
import vantrel_anpr.vantrel_anpr_mmc as cloud_module
import vantrel_anpr.vantrel_anpr_server_app as server
from core_doubles import Front, Pipeline, Reader
from vantrel_anpr.vantrel_anpr_server_config import get_default_config
from support.server_app import reset_state as _reset


@pytest.fixture(autouse=True)
def app():
    """The server application module, its state as after loading."""
    _reset()
    yield server
    _reset()


@pytest.fixture
def config():
    return get_default_config()


@pytest.fixture
def front(monkeypatch):
    return Front(monkeypatch)


@pytest.fixture
def mmc_module():
    """The cloud client module, where the cloud factory is looked up."""
    return cloud_module


@pytest.fixture
def pipeline(app, monkeypatch):
    """Models in place, a stand-in pipeline installed in the package front."""
    stand_in = Pipeline()
    monkeypatch.setattr(vantrel_anpr, "vantrel_anpr_from_cv2", stand_in)
    app.state.detector, app.state.ocr = object(), Reader()
    return stand_in

"""Fixtures of the HTTP application tests: a clean server module, a configuration in a throw-away
home, stand-in models, and an application served on 127.0.0.1."""

import contextlib

import httpx
import pytest

import vantrel_anpr
import vantrel_anpr.vantrel_anpr_server_app as server
from support.server_app import clean_server, quiet_config, serving  # noqa: F401 (clean_server: autouse)


class StandInModel:
    """A detector or reader stand-in: built instantly, reports the back end it was given."""

    def __init__(self, *args, backend="cpu", **kwargs):
        self.args, self.backend, self.kwargs = args, backend, kwargs
        self.current_region = args[1] if len(args) > 1 else "univ"


@pytest.fixture
def config():
    return quiet_config()


@pytest.fixture
def models(monkeypatch):
    """Stand-in detector and reader factories in the package front."""
    for name in ("vt_anpr_detector_v16", "vt_anpr_detector_v14", "vt_anpr_ocr_v16", "vt_anpr_ocr_v15",
                 "vt_anpr_ocr_v14"):
        monkeypatch.setattr(vantrel_anpr, name, StandInModel)


@contextlib.contextmanager
def served(config):
    """An HTTP client of the application built on `config` (its `app` attribute), while it serves."""
    app = server.create_app(config)
    with serving(app) as url, httpx.Client(base_url=url, timeout=30) as http:
        http.app = app
        yield http


@pytest.fixture
def client(config, models):
    """An HTTP client of the application built on `config`, served with stand-in models."""
    with served(config) as http:
        yield http

"""Fixtures of the record and admin route tests: the server module reset around each test, and an
application served on 127.0.0.1 with its history database in a throw-away home (no models: the
record routes do not need them)."""

import pytest

import vantrel_anpr.vantrel_anpr_server_app as server
from support.server_app import clean_server, config, quiet_config, served, serving  # noqa: F401 (fixtures)


@pytest.fixture
def client(config):
    """An HTTP client of the served application; `client.app` is the application."""
    with served(config) as http:
        yield http


@pytest.fixture
def db(client):
    """The history database that start-up opened."""
    return server.state.db


@pytest.fixture
def live(home, tmp_path, monkeypatch):
    """A server with generated models that read the sample street picture's two plates
    (AB123CD and XY98KR), fetched from a local model server; yields its base URL."""
    from support import cli_demo
    from support.model_server import ModelServer

    cli_demo.write_models(tmp_path / "models")
    with ModelServer(tmp_path / "models") as models:
        monkeypatch.setenv("VANTREL_MODEL_SERVER_URL", models.url)
        app = server.create_app(quiet_config())
        with serving(app) as url:
            assert server.state.detector is not None, "the generated models did not load"
            yield url

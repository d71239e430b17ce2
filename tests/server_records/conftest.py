"""Fixtures of the record and admin route tests: the server module reset around each test, and an
application served on 127.0.0.1 with its history database in a throw-away home (no models: the
record routes do not need them)."""

import httpx
import pytest

import vantrel_anpr.vantrel_anpr_server_app as server
from support.server_app import clean_server, quiet_config, serving  # noqa: F401 (clean_server: autouse)


@pytest.fixture
def config():
    return quiet_config()


@pytest.fixture
def client(config):
    """An HTTP client of the served application; `client.app` is the application."""
    app = server.create_app(config)
    with serving(app) as url, httpx.Client(base_url=url, timeout=30) as http:
        http.app = app
        yield http


@pytest.fixture
def db(client):
    """The history database that start-up opened."""
    return server.state.db

"""The `server` fixture: a local model server, set as the model store's server, under a fresh home.

Use in a conftest.py or test module::

    from support.model_server_fixture import server  # noqa: F401
"""

import pytest

from support.model_server import ModelServer


@pytest.fixture
def server(tmp_path, monkeypatch, home):
    with ModelServer(tmp_path / "served") as model_server:
        monkeypatch.setenv("VANTREL_MODEL_SERVER_URL", model_server.url)
        yield model_server

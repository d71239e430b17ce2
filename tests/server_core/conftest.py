"""Fixtures of the server core tests: the module with its shared state reset around each test,
and stand-ins for the library's factories and clients."""

import pytest

import vantrel_anpr
import vantrel_anpr.vantrel_anpr_mmc as cloud_module
import vantrel_anpr.vantrel_anpr_server_app as server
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


def logs(levels=False):
    """The log queue's messages (with their levels when asked), oldest first."""
    entries = list(server.state.log_queue)
    return [(e["level"], e["message"]) for e in entries] if levels else [e["message"] for e in entries]


class Model:
    """A stand-in detector or reader: remembers how it was built."""

    def __init__(self, factory, *args, **kwargs):
        self.factory, self.args, self.kwargs = factory, args, kwargs
        self.current_region = args[1] if factory.startswith("vt_anpr_ocr") and len(args) > 1 else None


class Front:
    """Stand-in factories installed in the package front; `calls` lists (factory, args, kwargs)."""

    NAMES = ("vt_anpr_detector_v16", "vt_anpr_detector_v14", "vt_anpr_ocr_v16", "vt_anpr_ocr_v15", "vt_anpr_ocr_v14")

    def __init__(self, monkeypatch):
        self.calls = []
        self.fail = {}
        for name in self.NAMES:
            monkeypatch.setattr(vantrel_anpr, name, self._factory(name))

    def _factory(self, name):
        def build(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if name in self.fail:
                raise self.fail[name]
            return Model(name, *args, **kwargs)

        return build

    def built(self):
        return [name for name, _, _ in self.calls]


@pytest.fixture
def front(monkeypatch):
    return Front(monkeypatch)


class Client:
    """A stand-in vehicle-attribute client with a close() that counts."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.closed = 0

    def close(self):
        self.closed += 1


@pytest.fixture
def mmc_module():
    """The cloud client module, where the cloud factory is looked up."""
    return cloud_module

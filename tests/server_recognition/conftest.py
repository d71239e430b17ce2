"""Fixtures of the recognition and settings API tests: the server module reset, generated v16
models behind the package front's factories, an application served on 127.0.0.1, and a stand-in
image server reached through the URL fetch's network seam."""

import pytest

import vantrel_anpr
import vantrel_anpr.vantrel_anpr_server_app as server
from recognition_helpers import DETECTOR_NAMES, HEIGHT, NAMES, PLATES, READER_NAMES, WIDTH, jpeg
from support.http_double import HttpDouble, Reply
from support.realistic_models import build_models
from support.server_app import clean_server, config, served  # noqa: F401 (fixtures)


@pytest.fixture(scope="session")
def generated(tmp_path_factory):
    """The package's v16 detector and reader on generated models: PLATES read as "AB123"."""
    return build_models(tmp_path_factory.mktemp("models"), PLATES, WIDTH, HEIGHT, text="AB123", realistic=False)


@pytest.fixture
def front(monkeypatch, generated):
    """Detector and reader factories of the package front that give the generated models for the
    names of their lists and refuse any other name, as the real factories do. Returns the names
    they were asked for."""
    detector, reader = generated
    asked = []

    def make_detector(name, backend="cpu", conf_thres=0.25, iou_thres=0.5):
        asked.append(("detector", name))
        if name not in DETECTOR_NAMES:
            raise ValueError(f"Invalid model: {name}")
        return detector

    def make_reader(name, region="univ", backend="cpu"):
        asked.append(("reader", name))
        if name not in READER_NAMES:
            raise ValueError(f"Invalid model: {name}")
        reader.set_region(region)
        return reader

    monkeypatch.setattr(vantrel_anpr, "vt_anpr_detector_v16", make_detector)
    monkeypatch.setattr(vantrel_anpr, "vt_anpr_ocr_v16", make_reader)
    return asked


@pytest.fixture
def client(config, front):
    """An HTTP client of the application served with the generated models (its `app` attribute)."""
    with served(config, params={"pretty": "false"}) as http:
        yield http


@pytest.fixture
def images():
    """A stand-in image server on 127.0.0.1 that every vetted address of a URL fetch reaches; host
    names resolve by NAMES."""
    with HttpDouble() as double:
        double.routes["/plate.jpg"] = Reply(200, jpeg(), {"Content-Type": "image/jpeg"})
        port = double.server.server_address[1]
        server._set_url_network(resolve=lambda host: NAMES.get(host, []), connect=lambda address: f"127.0.0.1:{port}")
        yield double

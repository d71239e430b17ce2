"""Fixtures of the recognition and settings API tests: the server module reset, generated v16
models behind the package front's factories, an application served on 127.0.0.1, and a stand-in
image server reached through the URL fetch's network seam."""

import io
import uuid

import httpx
import numpy as np
import pytest
from PIL import Image

import vantrel_anpr
import vantrel_anpr.vantrel_anpr_server_app as server
from support.http_double import HttpDouble, Reply
from support.realistic_models import build_models
from support.server_app import log_messages, reset_state, serving
from vantrel_anpr.vantrel_anpr_server_config import get_default_config

WIDTH, HEIGHT = 640, 480
PLATES = [(100, 200, 300, 260), (400, 300, 560, 350)]
DETECTOR_NAMES = ("640p_fp32", "320p_fp32")
READER_NAMES = ("fp32", "int8")
# Host names of the stand-in network and the addresses they resolve to.
NAMES = {"images.test": ["93.184.216.34"], "inside.test": ["127.0.0.1"], "mixed.test": ["93.184.216.34", "10.0.0.5"]}


def jpeg(width=WIDTH, height=HEIGHT):
    """A dark JPEG picture (the generated detector finds PLATES in any picture)."""
    out = io.BytesIO()
    Image.fromarray(np.full((height, width, 3), 30, np.uint8)).save(out, "JPEG", quality=90)
    return out.getvalue()


def form(*parts):
    """A multipart/form-data body of (name, file name or None, bytes) parts: (body, content type)."""
    boundary = uuid.uuid4().hex
    body = b""
    for name, filename, data in parts:
        disposition = f'form-data; name="{name}"' + ("" if filename is None else f'; filename="{filename}"')
        body += f"--{boundary}\r\nContent-Disposition: {disposition}\r\n\r\n".encode() + data + b"\r\n"
    body += f"--{boundary}--\r\n".encode()
    return body, f"multipart/form-data; boundary={boundary}"


def error_lines():
    return [m for m in log_messages() if "error: " in m]


@pytest.fixture(autouse=True)
def clean_server(home, monkeypatch):
    # No model server: a model the front's factories do not stand in for fails at once.
    monkeypatch.setenv("VANTREL_MODEL_SERVER_URL", "http://127.0.0.1:9")
    reset_state()
    yield server
    server._set_url_network()
    reset_state()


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
def config():
    config = get_default_config()
    config["health"]["enabled"] = False
    config["mmc"]["enabled"] = False
    return config


@pytest.fixture
def client(config, front):
    """An HTTP client of the application served with the generated models (its `app` attribute)."""
    app = server.create_app(config)
    with serving(app) as url, httpx.Client(base_url=url, timeout=30, params={"pretty": "false"}) as http:
        http.app = app
        yield http


class VehicleClient:
    """A vehicle-attribute client that answers every plate with a make."""

    def enrich(self, image, plates):
        return {"results": [{"mmc_make": "Audi", "mmc_make_conf": 0.9} for _ in plates]}


@pytest.fixture
def images():
    """A stand-in image server on 127.0.0.1 that every vetted address of a URL fetch reaches; host
    names resolve by NAMES."""
    with HttpDouble() as double:
        double.routes["/plate.jpg"] = Reply(200, jpeg(), {"Content-Type": "image/jpeg"})
        port = double.server.server_address[1]
        server._set_url_network(resolve=lambda host: NAMES.get(host, []), connect=lambda address: f"127.0.0.1:{port}")
        yield double

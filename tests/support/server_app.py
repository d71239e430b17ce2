"""The recognition server's module in tests: its shared state reset, a quiet configuration, and an
application served on 127.0.0.1 (port 0) in a background thread, with an HTTP client of it.

`clean_server` is an autouse fixture for the conftest files of the server's tests (import it
there): the module as after loading around each test, in a throw-away home, with no model server
(a model load that no test double stands in for fails at once). `config` is the quiet
configuration as a fixture."""

import contextlib
import threading
import time

import httpx
import pytest

import vantrel_anpr.vantrel_anpr_server_app as server
from vantrel_anpr.vantrel_anpr_server_config import get_default_config


def reset_state():
    """The module's shared state as right after loading."""
    state = server.state
    for name in ("detector", "ocr", "mmc", "db", "results_dir"):
        setattr(state, name, None)
    state.config = {}
    state.ocr_cache = {}
    state.default_region = "univ"
    state.mmc_backend = "cloud"
    state.mmc_quota_exhausted = False
    state.mmc_calls_today = 0
    state.mmc_daily_limit = 0
    state.mmc_usage_url = state.mmc_user_id = state.mmc_signature = ""
    state.request_count = state.error_count = 0
    state.log_queue.clear()
    server._sse_subscribers[:] = []
    for name in ("executor", "health_monitor", "_mcp_session_mgr", "_mcp_ctx"):
        setattr(server, name, None)
    server._set_today(None)
    server._set_url_network()


@pytest.fixture(autouse=True)
def clean_server(home, monkeypatch):
    monkeypatch.setenv("VANTREL_MODEL_SERVER_URL", "http://127.0.0.1:9")
    monkeypatch.delenv("VANTREL_ANPR_STARTED_BY", raising=False)
    reset_state()
    yield server
    reset_state()


def quiet_config():
    """The default configuration without the health monitor and the vehicle attributes."""
    config = get_default_config()
    config["health"]["enabled"] = False
    config["mmc"]["enabled"] = False
    return config


@pytest.fixture
def config():
    return quiet_config()


class StandInModel:
    """A detector or reader stand-in: built instantly, reports the back end it was given."""

    def __init__(self, *args, backend="cpu", **kwargs):
        self.args, self.backend, self.kwargs = args, backend, kwargs
        self.current_region = args[1] if len(args) > 1 else "univ"


def log_messages():
    return [entry["message"] for entry in server.state.log_queue]


@contextlib.contextmanager
def serving(app, host="127.0.0.1", timeout=60):
    """Serves `app` (from create_app) on `host`, port 0, until the block ends; yields its base URL."""
    failure = []

    def run():
        try:
            app.serve(host, 0)
        except BaseException as error:  # reported to the test below
            failure.append(error)

    thread = threading.Thread(target=run, name="test-server", daemon=True)
    thread.start()
    deadline = time.monotonic() + timeout
    while not app.serving:
        if failure:
            raise failure[0]
        if time.monotonic() > deadline:
            raise TimeoutError("the server did not start")
        time.sleep(0.01)
    try:
        yield f"http://{host}:{app.port}"
    finally:
        app.shutdown()
        thread.join(timeout)
        assert not thread.is_alive(), "the server did not stop"
        if failure:
            raise failure[0]


@contextlib.contextmanager
def served(config, **client_options):
    """An HTTP client (httpx, `client_options` added) of the application built on `config`, while it
    serves; the client's `app` attribute is the application."""
    app = server.create_app(config)
    with serving(app) as url, httpx.Client(base_url=url, timeout=30, **client_options) as http:
        http.app = app
        yield http

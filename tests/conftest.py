"""Test session set-up: every test runs with a throw-away home folder, and every outside service
address points at a port on 127.0.0.1 where nothing answers."""

import os
import signal
import socket
import sys
import tempfile
from pathlib import Path

import pytest

# The package caches models and keeps settings under the home folder: never touch the real one.
_HOME = tempfile.mkdtemp(prefix="vantrel-test-home-")
os.environ["HOME"] = _HOME
os.environ.pop("VANTREL_VERBOSE", None)
os.environ.pop("VANTREL_ANPR_SKIP_UPDATE", None)

# Bound for the whole session but never listening: connections to it are refused, and no server of
# a test can take the port. A test that forgets to point a service at its own double reaches this.
_NOWHERE = socket.socket()
_NOWHERE.bind(("127.0.0.1", 0))
_NOWHERE_URL = f"http://127.0.0.1:{_NOWHERE.getsockname()[1]}"
os.environ.update({
    "VANTREL_MODEL_SERVER_URL": _NOWHERE_URL + "/",
    "VANTREL_MMC_URL": _NOWHERE_URL + "/v1/mmc/anpr",
    "VANTREL_LLAMA_API": _NOWHERE_URL,
    "VANTREL_LLAMA_DOWNLOAD": _NOWHERE_URL,
    "VANTREL_HF_MIRROR": _NOWHERE_URL,
    "VANTREL_VLM_S3_BASE": _NOWHERE_URL + "/data/vlm/",
})

sys.path.insert(0, str(Path(__file__).parent))

from support.child_process import Children  # noqa: E402 (needs the path above)


@pytest.fixture
def home(monkeypatch, tmp_path):
    """A fresh, empty home folder for one test."""
    folder = tmp_path / "home"
    folder.mkdir()
    monkeypatch.setenv("HOME", str(folder))
    return folder


@pytest.fixture
def children():
    """Starts child processes (`children.start(args, **popen_args)`) that Ctrl-C reaches; each one's
    process group is killed at teardown."""
    started = Children()
    yield started
    started.end()


@pytest.fixture
def ctrl_c_reaches_python():
    """Ctrl-C raises KeyboardInterrupt in this process during the test, also when the test run was
    started with SIGINT ignored (in the background or under nohup)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)

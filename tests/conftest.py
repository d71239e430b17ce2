"""Test session set-up: every test runs with a throw-away home folder."""

import os
import signal
import sys
import tempfile
from pathlib import Path

import pytest

# The package caches models and keeps settings under the home folder: never touch the real one.
_HOME = tempfile.mkdtemp(prefix="vantrel-test-home-")
os.environ["HOME"] = _HOME
os.environ.pop("VANTREL_VERBOSE", None)
os.environ.pop("VANTREL_ANPR_SKIP_UPDATE", None)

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

"""Test session set-up: every test runs with a throw-away home folder."""

import os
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


@pytest.fixture
def home(monkeypatch, tmp_path):
    """A fresh, empty home folder for one test."""
    folder = tmp_path / "home"
    folder.mkdir()
    monkeypatch.setenv("HOME", str(folder))
    return folder

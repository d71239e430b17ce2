import sys

import pytest
from PIL import Image

from support import cli_doubles
from support.local_vlm import layout, local, release_tls, releases  # noqa: F401 (fixtures)
from vantrel_anpr import vantrel_anpr_cli


@pytest.fixture
def cli():
    return vantrel_anpr_cli


@pytest.fixture
def library(monkeypatch, cli):
    """Stand-in detector, reader and pipeline installed into the command-line module."""
    lib = cli_doubles.Library()
    lib.install(monkeypatch, cli)
    return lib


@pytest.fixture
def run(monkeypatch, capsys, cli):
    """Runs `vt-anpr ARGS...` in this process; returns (status, stdout, stderr, argv)."""
    def invoke(*args):
        argv = ["vt-anpr", *args]
        monkeypatch.setattr(sys, "argv", argv)
        monkeypatch.setenv("COLUMNS", "200")  # help lines unwrapped
        status = 0
        try:
            cli.main()
        except SystemExit as exit_:
            status = exit_.code if isinstance(exit_.code, int) else (0 if exit_.code is None else 1)
        out, err = capsys.readouterr()
        return status, out, err, list(argv)
    return invoke


@pytest.fixture
def make_image():
    """Writes a uniform RGB picture (format from the extension) and returns its path."""
    def make(path, size=(160, 80), colour=(120, 80, 40)):
        path.parent.mkdir(parents=True, exist_ok=True)
        Image.new("RGB", size, colour).save(path)
        return path
    return make


@pytest.fixture
def daemon(monkeypatch, home):
    """A recording stand-in for the server daemon module, bound by `vt-anpr server` when it runs."""
    stand_in = cli_doubles.Daemon()
    monkeypatch.setitem(sys.modules, "vantrel_anpr.vantrel_anpr_server_daemon", stand_in.module())
    return stand_in


@pytest.fixture
def api():
    """A recording HTTP stand-in for a running server on 127.0.0.1."""
    from support.http_double import HttpDouble
    with HttpDouble() as double:
        double.port = int(double.url.rsplit(":", 1)[1])
        yield double


@pytest.fixture
def folders(layout):
    """The on-device module's (install folder, model folder), moved into the test's folder."""
    return layout / "bin", layout / "models" / "vlm"

"""Fixtures of the model store tests: a local model server and the cache folder under a fresh home."""

import re

import pytest

from support.model_server_fixture import server  # noqa: F401


@pytest.fixture
def store():
    import vantrel_anpr.vantrel_anpr_p as module

    return module


@pytest.fixture
def cache(home):
    return home / ".vantrel" / "vantrel_anpr_data"


@pytest.fixture
def verbose(monkeypatch):
    monkeypatch.setenv("VANTREL_VERBOSE", "1")


@pytest.fixture
def download_lines(capsys):
    """The texts of the informational download lines in `output`, by default in what standard
    output received since the last capture."""

    def lines(output: str | None = None) -> list[str]:
        if output is None:
            output = capsys.readouterr().out
        return re.findall(r"\x1b\[96m\[DOWNLOAD\] (.*?)\x1b\[0m\n", output)

    return lines

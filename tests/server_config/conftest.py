import pytest

from vantrel_anpr import vantrel_anpr_server_config as config_module

ENV_NAMES = [
    "ANPR_HOST", "ANPR_PORT", "ANPR_THREADS", "ANPR_DETECTOR_VERSION", "ANPR_DETECTOR",
    "ANPR_OCR_VERSION", "ANPR_OCR", "ANPR_REGION", "ANPR_BACKEND", "ANPR_CONFIDENCE",
    "ANPR_MMC_ENABLED", "ANPR_MMC_BACKEND", "ANPR_MMC_SECRET",
]


@pytest.fixture
def cfg(home, monkeypatch):
    """The configuration module with a fresh home folder and no ANPR_ variables set."""
    for name in ENV_NAMES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.delenv("APPDATA", raising=False)
    return config_module


@pytest.fixture
def config_file(cfg, home):
    """The default configuration file path, with its folder created."""
    folder = home / ".vantrel"
    folder.mkdir()
    return folder / "server_config.yaml"

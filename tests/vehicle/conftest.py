import json

import pytest

from support.cloud_service import CloudService
from support.fake_llama_server import install_program, read_log
from support.local_vlm import layout, local, release_tls, releases  # noqa: F401 (fixtures)


@pytest.fixture(scope="session")
def mmc():
    from vantrel_anpr import vantrel_anpr_mmc

    return vantrel_anpr_mmc


@pytest.fixture
def cloud(mmc, monkeypatch):
    with CloudService() as service:
        monkeypatch.setattr(mmc, "_MMC_URL", service.endpoint)
        yield service


class FakeLlama:
    def __init__(self, folder, monkeypatch):
        self.folder = folder
        self.program = install_program(folder / "prog")
        self.log_path = folder / "llama.log"
        self._monkeypatch = monkeypatch
        monkeypatch.setenv("FAKE_LLAMA_LOG", str(self.log_path))
        for name in ("FAKE_LLAMA_EXIT", "FAKE_LLAMA_UNHEALTHY", "FAKE_LLAMA_IGNORE_TERM",
                     "FAKE_LLAMA_VERSION"):
            monkeypatch.delenv(name, raising=False)
        self.replies_path = folder / "replies.json"
        monkeypatch.setenv("FAKE_LLAMA_REPLIES", str(self.replies_path))
        self.model = folder / "model.gguf"
        self.mmproj = folder / "mmproj.gguf"
        self.model.write_bytes(b"gguf")
        self.mmproj.write_bytes(b"gguf")

    def set(self, name, value):
        self._monkeypatch.setenv(f"FAKE_LLAMA_{name}", str(value))

    def replies(self, replies):
        self.replies_path.write_text(json.dumps(replies))

    def log(self, event=None):
        return [e for e in read_log(self.log_path) if event is None or e["event"] == event]

    def kwargs(self, **extra):
        return dict(model_path=str(self.model), mmproj_path=str(self.mmproj),
                    server_bin=str(self.program), **extra)


@pytest.fixture
def fake_llama(tmp_path, monkeypatch, layout):
    return FakeLlama(tmp_path, monkeypatch)

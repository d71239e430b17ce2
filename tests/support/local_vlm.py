"""The on-device vehicle-attribute module's folders and remote sources, redirected for tests: the
model and install folders into a test folder, and llama.cpp's releases to a local HTTPS stand-in
(support.http_double) that publishes archives built by `build`.

The fixtures `local`, `layout`, `release_tls` and `releases` serve the conftest files that import
them."""

import hashlib
import os

import pytest

from support.archives import VERSION_OK, tar_gz
from support.http_double import HttpDouble, Reply

TAG = "b7000"
API = "/repos/ggml-org/llama.cpp/releases"
DL = "/ggml-org/llama.cpp/releases/download"
CPU = f"llama-{TAG}-bin-ubuntu-x64.tar.gz"
VULKAN = f"llama-{TAG}-bin-ubuntu-vulkan-x64.tar.gz"


def move_folders(local, root, monkeypatch):
    """Model and install folders under `root`; no development folders, program or mirror from the
    environment."""
    monkeypatch.setattr(local, "_MODEL_DIR", str(root / "models" / "vlm"))
    monkeypatch.setattr(local, "_BIN_DIR", str(root / "bin"))
    monkeypatch.setattr(local, "_BIN_MARKER", str(root / "bin" / "llama_server_path.txt"))
    monkeypatch.setattr(local, "_DEV_DIR", "")
    monkeypatch.setattr(local, "_DEV_SERVER_BIN", "")
    monkeypatch.delenv("VANTREL_LLAMA_SERVER", raising=False)
    monkeypatch.delenv("HF_ENDPOINT", raising=False)
    return root


@pytest.fixture(scope="session")
def local():
    """The on-device vehicle-attribute module."""
    from vantrel_anpr import vantrel_anpr_mmc_local

    return vantrel_anpr_mmc_local


@pytest.fixture
def layout(local, tmp_path, monkeypatch):
    """Model and install folders of the on-device module moved into the test's folder; their root."""
    return move_folders(local, tmp_path / "vantrel", monkeypatch)


@pytest.fixture(scope="session")
def release_tls(tmp_path_factory):
    """The release stand-in's certificate folder, made once."""
    return tmp_path_factory.mktemp("tls")


@pytest.fixture
def releases(local, layout, release_tls, monkeypatch):
    """llama.cpp's release documents and downloads served on 127.0.0.1 over TLS; `publish` on the
    server puts assets up. Skips the test on machines whose assets have other names."""
    if os.uname().machine.lower() not in ("x86_64", "amd64"):
        pytest.skip("the release asset names are those of 64-bit x86 Linux")
    with HttpDouble(release_tls) as server:
        monkeypatch.setenv("SSL_CERT_FILE", server.ca_file)
        monkeypatch.setattr(local, "_LLAMA_API_LATEST", server.url + API + "/latest")
        monkeypatch.setattr(local, "_LLAMA_DL_BASE", server.url + DL)
        monkeypatch.setenv("PATH", os.environ["PATH"])
        server.publish = lambda assets, tag=TAG: publish(server, assets, tag)
        yield server


def publish(server, assets, tag=TAG, digests=True):
    """Serves each asset (name -> bytes) and a release document that lists them."""
    listed = []
    for name, data in assets.items():
        server.routes[f"{DL}/{tag}/{name}"] = Reply(200, data)
        entry = {"name": name}
        if digests:
            entry["digest"] = "sha256:" + hashlib.sha256(data).hexdigest()
        listed.append(entry)
    document = Reply.json({"tag_name": tag, "assets": listed})
    server.routes[f"{API}/latest"] = document
    server.routes[f"{API}/tags/{tag}"] = document


def build(script=VERSION_OK, name="llama-server"):
    """A release archive holding the program at build/bin/<name>."""
    return tar_gz([("build/", "dir", None), ("build/bin/", "dir", None), (f"build/bin/{name}", "file", script)])

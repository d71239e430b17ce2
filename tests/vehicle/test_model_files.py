import hashlib
import os
import sys

import pytest

from support.http_double import HttpDouble, Reply
from support.hub_stub import HubStub

LLM = "Qwen3VL-2B-Instruct-Q4_K_M.gguf"
MMPROJ = "mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf"


@pytest.fixture
def hub(monkeypatch):
    stub = HubStub()
    monkeypatch.setitem(sys.modules, "huggingface_hub", stub.module())
    return stub


@pytest.fixture
def no_hub(monkeypatch):
    monkeypatch.setitem(sys.modules, "huggingface_hub", None)  # import fails


@pytest.fixture
def storage(local, monkeypatch):
    with HttpDouble() as server:
        monkeypatch.setattr(local, "_S3_BASE", server.url + "/data/vlm/")
        monkeypatch.setattr(local, "_HF_MIRROR", "https://mirror.invalid")
        yield server


def put_models(folder, content=b"gguf"):
    folder.mkdir(parents=True, exist_ok=True)
    for name in (LLM, MMPROJ):
        (folder / name).write_bytes(content)


def test_local_files_are_used_without_network(local, layout, storage, hub):
    put_models(layout / "models" / "vlm")
    paths = local.ensure_models()
    assert paths == {"llm": str(layout / "models" / "vlm" / LLM),
                     "mmproj": str(layout / "models" / "vlm" / MMPROJ),
                     "dir": local._MODEL_DIR, "llm_file": LLM, "mmproj_file": MMPROJ}
    assert hub.calls == [] and storage.requests == []


def test_downloads_disabled_and_missing(local, layout, hub):
    with pytest.raises(FileNotFoundError, match=f"^{LLM} not found and downloads disabled$"):
        local.ensure_models(None, False)
    assert not (layout / "models").exists()
    assert hub.calls == []


def test_zero_byte_file_counts_as_missing(local, layout, hub):
    put_models(layout / "models" / "vlm", b"")
    with pytest.raises(FileNotFoundError):
        local.ensure_models(allow_download=False)


def test_dev_folder_only_from_its_setting(local, layout, tmp_path, monkeypatch, hub):
    dev = tmp_path / "dev"
    put_models(dev)
    with pytest.raises(FileNotFoundError):
        local.ensure_models(allow_download=False)
    monkeypatch.setattr(local, "_DEV_DIR", str(dev))
    paths = local.ensure_models(allow_download=False)
    assert paths["llm"] == str(dev / LLM) and paths["dir"] == local._MODEL_DIR


def test_sources_in_order_with_endpoint_as_argument(local, layout, storage, monkeypatch):
    monkeypatch.setenv("HF_ENDPOINT", "https://from-env.invalid")
    stub = HubStub(lambda endpoint, filename, local_dir: (_ for _ in ()).throw(OSError("offline")))
    monkeypatch.setitem(sys.modules, "huggingface_hub", stub.module())
    storage.routes["/data/vlm/" + LLM] = Reply(200, b"from storage")
    storage.routes["/data/vlm/" + MMPROJ] = Reply(200, b"projector")
    paths = local.ensure_models(hf_endpoint="https://caller.invalid")
    assert [c["endpoint"] for c in stub.calls] == [
        None, "https://mirror.invalid", "https://caller.invalid"] * 2
    assert {c["env_endpoint"] for c in stub.calls} == {"https://from-env.invalid"}
    assert os.environ["HF_ENDPOINT"] == "https://from-env.invalid"
    assert stub.calls[0]["repo_id"] == "Qwen/Qwen3-VL-2B-Instruct-GGUF"
    assert stub.calls[0]["revision"] == "main" and stub.calls[0]["local_dir"] == local._MODEL_DIR
    assert open(paths["llm"], "rb").read() == b"from storage"
    assert storage.paths() == ["/data/vlm/" + LLM, "/data/vlm/" + MMPROJ]


def test_mirror_used_after_default_hub_fails(local, layout, storage, monkeypatch):
    def behaviour(endpoint, filename, local_dir):
        if endpoint is None:
            raise OSError("blocked")
        return b"mirrored"

    stub = HubStub(behaviour)
    monkeypatch.setitem(sys.modules, "huggingface_hub", stub.module())
    local.ensure_models()
    assert [c["endpoint"] for c in stub.calls] == [None, "https://mirror.invalid"] * 2
    assert "HF_ENDPOINT" not in os.environ
    assert storage.requests == []


def test_without_hub_client_only_storage_is_tried(local, layout, storage, no_hub):
    storage.routes["/data/vlm/" + LLM] = Reply(503, b"")
    with pytest.raises(RuntimeError) as info:
        local.ensure_models()
    assert str(info.value) == f"could not obtain {LLM}; place it in {local._MODEL_DIR}"
    assert storage.paths() == ["/data/vlm/" + LLM]
    assert os.listdir(local._MODEL_DIR) == []


def test_interrupted_storage_download_leaves_nothing(local, layout, storage, no_hub):
    storage.routes["/data/vlm/" + LLM] = Reply(200, b"x" * 100000, cut_after=1000)
    with pytest.raises(RuntimeError, match="could not obtain"):
        local.ensure_models()
    assert os.listdir(local._MODEL_DIR) == []


def test_hub_path_elsewhere_is_copied(local, layout, tmp_path, monkeypatch, storage):
    cached = tmp_path / "hub-cache" / LLM
    cached.parent.mkdir()
    cached.write_bytes(b"cached weights")
    os.chmod(cached, 0o640)
    stub = HubStub(lambda endpoint, filename, local_dir: str(cached) if filename == LLM else b"p")
    monkeypatch.setitem(sys.modules, "huggingface_hub", stub.module())
    paths = local.ensure_models()
    assert open(paths["llm"], "rb").read() == b"cached weights"
    assert os.stat(paths["llm"]).st_mode & 0o777 == 0o640


@pytest.mark.parametrize("case", ["lower", "upper", "wrong"])
def test_digest_check_ignores_letter_case(local, fake_llama, hub, case):
    folder = os.path.join(local._MODEL_DIR)
    os.makedirs(folder)
    for name in (LLM, MMPROJ):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(b"gguf")
    digest = hashlib.sha256(b"gguf").hexdigest()
    digest = {"lower": digest, "upper": digest.upper(), "wrong": "0" * 64}[case]
    kwargs = dict(server_bin=str(fake_llama.program), sha256_llm=digest, allow_download=False)
    if case == "wrong":
        with pytest.raises(FileNotFoundError, match="downloads disabled"):
            local.vt_anpr_mmc_local(**kwargs)
    else:
        with local.vt_anpr_mmc_local(**kwargs) as client:
            assert (fake_llama.log("start")[0]["argv"][1]) == os.path.join(folder, LLM)

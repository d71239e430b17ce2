"""`vt-anpr mmc-setup` with the stand-ins of the hub client, the model storage, llama.cpp's release
server and the package installer: nothing leaves 127.0.0.1."""

import json
import sys

import pytest

from support.archives import VERSION_OK
from support.child_process import child_path
from support.fake_pip import write_fake_pip
from support.http_double import HttpDouble, Reply
from support.hub_stub import HubStub
from support.local_vlm import CPU, build

LLM = "Qwen3VL-2B-Instruct-Q4_K_M.gguf"
MMPROJ = "mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf"
HEAD = "\nVantrel ANPR — Local MMC Setup (on-device VLM)\n" + "=" * 50 + "\n"
DOWNLOADING = "\n⬇️  Downloading Qwen3-VL-2B GGUF model (~1.5 GB, cached in ~/.vantrel/models/vlm)...\n"
SETTING_UP = "\n🔎 Setting up llama.cpp `llama-server` binary...\n"
READY = "\n✅ Local MMC ready. Switch backend with:\n   vt-anpr mmc-backend local\n\n   To remove later: vt-anpr mmc-uninstall [--all]\n"
NOT_READY = ("\n⚠️  Model is ready but llama-server is not — install it (above), then:\n   vt-anpr mmc-backend local\n"
             "\n   To remove later: vt-anpr mmc-uninstall [--all]\n")


@pytest.fixture
def storage(local, monkeypatch):
    """The model storage and hub mirror: a recording stand-in that has nothing."""
    with HttpDouble() as server:
        monkeypatch.setattr(local, "_S3_BASE", server.url + "/data/vlm/")
        monkeypatch.setattr(local, "_HF_MIRROR", server.url + "/mirror")
        yield server


@pytest.fixture
def hub(monkeypatch, storage):
    stub = HubStub()
    monkeypatch.setitem(sys.modules, "huggingface_hub", stub.module())
    return stub


@pytest.fixture
def installer(tmp_path, monkeypatch):
    """The interpreter's installer, as a child process sees it: a recording stand-in."""
    write_fake_pip(tmp_path / "fake-pip")
    record = tmp_path / "pip.jsonl"
    monkeypatch.setenv("PYTHONPATH", child_path(tmp_path / "fake-pip"))
    monkeypatch.setenv("VT_PIP_RECORD", str(record))
    monkeypatch.setenv("VT_PIP_SITE", str(tmp_path / "pip-site"))
    script = tmp_path / "pip-script.json"
    monkeypatch.setenv("VT_PIP_SCRIPT", str(script))

    class Installer:
        pip = f"  → {sys.executable} -m pip "

        def fail(self, status, stderr):
            script.write_text(json.dumps({"fail": {"install huggingface_hub": [status, stderr]}}))

        def calls(self):
            return [json.loads(line) for line in record.read_text().splitlines()] if record.exists() else []
    return Installer()


def test_full_set_up(run, local, folders, hub, releases, installer):
    bin_dir, models = folders
    releases.publish({CPU: build()})
    status, out, err, _ = run("mmc-setup", "--llama-variant", "cpu")
    program = bin_dir / "llama-b7000-cpu" / "build" / "bin" / "llama-server"
    assert (status, err) == (0, "")
    assert out == (HEAD + "\n📦 huggingface_hub already installed.\n" + DOWNLOADING
                   + f"   ✓ LLM    : {models / LLM}\n   ✓ mmproj : {models / MMPROJ}\n"
                   + SETTING_UP + f"   ✓ llama-server ready (cpu): {program}\n" + READY)
    assert [c["filename"] for c in hub.calls] == [LLM, MMPROJ]
    assert installer.calls() == []
    # a second run finds everything in place: nothing is downloaded again
    requests = len(releases.requests)
    out = run("mmc-setup")[1]
    assert out.endswith(SETTING_UP + f"   ✓ llama-server ready (existing): {program}\n     note: already available\n"
                        + READY)
    assert len(hub.calls) == 2 and len(releases.requests) == requests


def test_hub_client_is_installed_when_missing(run, local, folders, storage, installer, monkeypatch):
    monkeypatch.setitem(sys.modules, "huggingface_hub", None)
    storage.routes["/data/vlm/" + LLM] = Reply(200, b"weights")
    storage.routes["/data/vlm/" + MMPROJ] = Reply(200, b"projector")
    out = run("mmc-setup", "--skip-llama")[1]
    assert out.startswith(HEAD + "\n🔧 Installing huggingface_hub (for model download)...\n"
                          + installer.pip + "install huggingface_hub\n" + DOWNLOADING)
    assert installer.calls() == [["install", "huggingface_hub"]]


def test_failed_hub_install_stops(run, local, folders, storage, installer, monkeypatch):
    monkeypatch.setitem(sys.modules, "huggingface_hub", None)
    installer.fail(1, "ERROR: Could not find a version that satisfies the requirement huggingface_hub\n")
    assert run("mmc-setup")[:2] == (0, HEAD + "\n🔧 Installing huggingface_hub (for model download)...\n"
                                    + installer.pip + "install huggingface_hub\n"
                                    "  ✗ Failed: ERROR: Could not find a version that satisfies the requirement "
                                    "huggingface_hub\n"
                                    "\n✗ Failed to install huggingface_hub.\n   Manual retry: pip install huggingface_hub\n")
    assert storage.requests == []


def test_model_download_failure_stops_before_llama_server(run, local, folders, storage, monkeypatch):
    stub = HubStub(lambda endpoint, filename, local_dir: (_ for _ in ()).throw(OSError("offline")))
    monkeypatch.setitem(sys.modules, "huggingface_hub", stub.module())
    out = run("mmc-setup", "--hf-endpoint", storage.url + "/given")[1]
    assert out == (HEAD + "\n📦 huggingface_hub already installed.\n" + DOWNLOADING
                   + f"\n✗ Model download failed: could not obtain {LLM}; place it in {local._MODEL_DIR}\n"
                   "   Retry later or set --hf-endpoint https://hf-mirror.com\n")
    assert [c["endpoint"] for c in stub.calls] == [None, storage.url + "/mirror", storage.url + "/given"]


def test_no_download(run, local, folders, hub, releases):
    _, models = folders
    out = run("mmc-setup", "--no-download")[1]
    assert out.endswith(DOWNLOADING + f"\n✗ Model download failed: {LLM} not found and downloads disabled\n"
                        "   Retry later or set --hf-endpoint https://hf-mirror.com\n")
    models.mkdir(parents=True)
    for name in (LLM, MMPROJ):
        (models / name).write_bytes(b"gguf")
    releases.publish({CPU: build()})
    out = run("mmc-setup", "--no-download", "--llama-variant", "cpu")[1]
    assert "   ✓ llama-server ready (cpu): " in out and out.endswith(READY)
    assert hub.calls == []


def test_report_only(run, local, folders, hub, tmp_path, monkeypatch):
    checked = []
    runs = local._server_bin_runs
    monkeypatch.setattr(local, "_server_bin_runs", lambda path: checked.append(path) or runs(path))
    out = run("mmc-setup", "--skip-llama")[1]
    assert out.endswith(SETTING_UP + "   ✗ not installed (skipped by --skip-llama)\n" + NOT_READY)
    assert checked == []  # nothing found: not run
    program = tmp_path / "llama-server-custom"
    program.write_bytes(VERSION_OK)
    program.chmod(0o755)
    out = run("mmc-setup", "--skip-llama", "--server-bin", str(program))[1]
    assert out.endswith(SETTING_UP + f"   ✓ Found: {program}\n" + READY)
    out = run("mmc-setup", "--skip-llama", "--server-bin", str(tmp_path / "missing"))[1]
    assert out.endswith(SETTING_UP + "   ✗ not installed (skipped by --skip-llama)\n" + NOT_READY)
    assert checked == [str(program), str(tmp_path / "missing")]


def test_server_bin_is_ignored_when_installing(run, local, folders, hub, releases, tmp_path):
    releases.publish({})  # the release has no program for this system
    out = run("mmc-setup", "--llama-variant", "cpu", "--server-bin", str(tmp_path / "x"))[1]
    tail = out[out.index(SETTING_UP) + len(SETTING_UP):]
    assert tail.startswith("   ✗ auto-install failed: could not obtain llama-server (")
    assert tail.endswith("\n\n   Manual install:\n     • prebuilt: https://github.com/ggml-org/llama.cpp/releases\n"
                         "     • or build: cmake -B build -DGGML_CUDA=ON && cmake --build build -j\n"
                         "     Then:  export VANTREL_LLAMA_SERVER=/path/to/llama-server\n" + NOT_READY)


def test_local_module_unavailable(run, hub, monkeypatch):
    monkeypatch.setitem(sys.modules, "vantrel_anpr.vantrel_anpr_mmc_local", None)
    assert run("mmc-setup")[:2] == (0, HEAD + "\n📦 huggingface_hub already installed.\n"
                                    "\n✗ Local MMC module unavailable: import of vantrel_anpr.vantrel_anpr_mmc_local "
                                    "halted; None in sys.modules\n")

import os
import shutil

import pytest

from support.fake_llama_server import install_program


@pytest.fixture
def places(local, layout, tmp_path, monkeypatch):
    """Programs at every place the lookup knows, switched on one by one."""
    assert shutil.which("llama-server") is None
    found = {name: install_program(tmp_path / name) for name in ("env", "marker", "path", "dev")}
    return found


@pytest.mark.parametrize("present,winner", [
    (["env", "marker", "path", "dev"], "env"),
    (["marker", "path", "dev"], "marker"),
    (["path", "dev"], "path"),
    (["dev"], "dev"),
    ([], None),
])
def test_lookup_priority(local, layout, places, monkeypatch, present, winner):
    if "env" in present:
        monkeypatch.setenv("VANTREL_LLAMA_SERVER", str(places["env"]))
    if "marker" in present:
        os.makedirs(local._BIN_DIR)
        with open(local._BIN_MARKER, "w") as f:
            f.write(f"  {places['marker']}\n\t ")
    if "path" in present:
        monkeypatch.setenv("PATH", f"{places['path'].parent}{os.pathsep}{os.environ['PATH']}")
    if "dev" in present:
        monkeypatch.setattr(local, "_DEV_SERVER_BIN", str(places["dev"]))
    expected = str(places[winner]) if winner else "llama-server"
    assert local.find_server_bin() == expected
    assert local.find_server_bin("/no/such/override") == "/no/such/override"


@pytest.mark.parametrize("env_value", ["", "/no/such/llama-server"])
def test_unusable_environment_value_is_skipped(local, layout, places, monkeypatch, env_value):
    monkeypatch.setenv("VANTREL_LLAMA_SERVER", env_value)
    os.makedirs(local._BIN_DIR)
    with open(local._BIN_MARKER, "w") as f:
        f.write(str(places["marker"]))
    assert local.find_server_bin() == str(places["marker"])


@pytest.mark.parametrize("marker", ["", "/deleted/llama-server", None])
def test_unusable_marker_is_skipped(local, layout, places, monkeypatch, marker):
    os.makedirs(local._BIN_DIR)
    if marker is None:
        os.makedirs(local._BIN_MARKER)  # cannot be read as a file
    else:
        with open(local._BIN_MARKER, "w") as f:
            f.write(marker)
    monkeypatch.setenv("PATH", f"{places['path'].parent}{os.pathsep}{os.environ['PATH']}")
    assert local.find_server_bin() == str(places["path"])


def test_gpu_presence_is_nvidia_smi_on_path(local, tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    assert local._gpu_present() is False
    tool = tmp_path / "nvidia-smi"
    tool.write_text("#!/bin/sh\nexit 0\n")
    tool.chmod(0o755)
    assert local._gpu_present() is True


def test_os_arch_of_this_machine(local):
    system, arch = local._os_arch()
    assert system == os.uname().sysname.lower()
    assert arch in ("x64", "arm64") or arch == os.uname().machine.lower()


@pytest.mark.parametrize("args,expected", [
    (("T", "linux", "arm64", "vulkan"), ("llama-T-bin-ubuntu-vulkan-arm64.tar.gz", "")),
    (("T", "linux", "x64", "cpu"), ("llama-T-bin-ubuntu-x64.tar.gz", "")),
    (("T", "windows", "x64", "cuda"), ("llama-T-bin-win-cuda-13.3-x64.zip",
                                       "may also need cudart-llama-bin-win-cuda-*.zip on PATH")),
    (("T", "freebsd", "x64", "cpu"), (None, "unsupported platform freebsd/x64")),
])
def test_llama_asset(local, args, expected):
    assert local._llama_asset(*args) == expected

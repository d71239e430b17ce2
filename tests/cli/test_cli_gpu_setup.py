"""`vt-anpr gpu-setup` in a throw-away environment: a venv whose installer is a fake `pip` that
records its argument lists and installs stand-in runtime distributions (support.gpu_stand_ins)."""

import json
import os
import platform
import site
import subprocess
import sys
from pathlib import Path

import pytest

import vantrel_anpr
from support import gpu_stand_ins
from support.child_process import vt_anpr_command
from support.fake_pip import write_fake_pip

SKIPPED = ("onnxruntime", "pip", "huggingface")


@pytest.fixture(scope="module")
def environment(tmp_path_factory):
    """A venv, this interpreter's packages without any runtime or installer, a stand-in CUDA runtime."""
    root = tmp_path_factory.mktemp("gpu-env")
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(root / "venv")], check=True)
    packages = root / "packages"
    packages.mkdir()
    for folder in site.getsitepackages():
        for entry in os.listdir(folder):
            if not entry.lower().startswith(SKIPPED) and not (packages / entry).exists():
                (packages / entry).symlink_to(Path(folder) / entry)
    # The package alone: where it is installed, its folder's neighbours include the real runtime.
    package_root = root / "package"
    package_root.mkdir()
    (package_root / "vantrel_anpr").symlink_to(Path(vantrel_anpr.__file__).parent)
    write_fake_pip(root / "fake-pip")
    cudart = gpu_stand_ins.build_cuda_runtime(root / "cudart").parent
    return {"python": str(root / "venv" / "bin" / "python"), "packages": packages,
            "package_root": package_root, "fake_pip": root / "fake-pip", "cudart": cudart}


class Setup:
    def __init__(self, environment, tmp_path):
        self.python = environment["python"]
        self.site = tmp_path / "site"
        self.site.mkdir()
        self.record = tmp_path / "pip.jsonl"
        self.script_file = tmp_path / "script.json"
        self.env = dict(os.environ,
                        PYTHONPATH=os.pathsep.join(map(str, [environment["fake_pip"], self.site,
                                                             environment["package_root"],
                                                             environment["packages"]])),
                        PYTHONDONTWRITEBYTECODE="1", VT_PIP_SITE=str(self.site), VT_PIP_RECORD=str(self.record),
                        VT_PIP_SCRIPT=str(self.script_file), LD_LIBRARY_PATH=str(environment["cudart"]))
        self.pip = f"  → {self.python} -m pip "

    def installed(self, **dists):
        """Lays out the distributions (name=version); the last one's package files are in place."""
        for name, version in dists.items():
            gpu_stand_ins.install(self.site, name.replace("_", "-"), version)

    def script(self, **script):
        self.script_file.write_text(json.dumps(script))

    def run(self, *args):
        done = subprocess.run(vt_anpr_command("gpu-setup", *args, python=self.python), env=self.env, capture_output=True,
                              text=True, timeout=120)
        assert (done.returncode, done.stderr) == (0, ""), done.stderr
        return done.stdout

    def calls(self):
        if not self.record.exists():
            return []
        return [json.loads(line) for line in self.record.read_text().splitlines()]

    def now_installed(self):
        names = (e.name[:-len(".dist-info")].split("-") for e in self.site.glob("*.dist-info"))
        return {name.replace("_", "-"): version for name, version in names}

    def fresh_import(self):
        done = subprocess.run([self.python, "-c", "import onnxruntime; print(onnxruntime.__version__)"],
                              env=self.env, capture_output=True, text=True, timeout=60)
        return done.stdout.strip() if done.returncode == 0 else None


@pytest.fixture
def setup(environment, tmp_path):
    return Setup(environment, tmp_path)


HINTS = ("\n✅ Done. Use --backend {0} to enable:\n   vt-anpr photo.jpg --backend {0}\n"
         "   vt-anpr server start  (set backend in server_config.yaml)\n")
HEAD = "\nVantrel ANPR — GPU Setup ({0})\n" + "=" * 50 + "\n"
PLAN = "\n🔧 Setting up {0} backend...\n   (atomic: install new → verify → remove old; rollback on failure)\n"


def test_cuda_replaces_the_cpu_runtime(setup):
    setup.installed(onnxruntime_gpu="1.19.0", onnxruntime="1.18.0")
    out = setup.run("cuda")
    p = setup.pip
    assert out == (HEAD.format("cuda")
                   + "\n⚠️  Both onnxruntime (CPU) and onnxruntime-gpu are installed — GPU provider may be hidden\n"
                   + "\n📦 Currently installed:\n   onnxruntime 1.18.0\n   onnxruntime-gpu 1.19.0\n"
                   + PLAN.format("cuda")
                   + "\n  Step 1: Reinstalling onnxruntime-gpu...\n" + p + "install --force-reinstall onnxruntime-gpu\n"
                   + "\n  Step 2: Verifying onnxruntime-gpu import...\n  ✓ onnxruntime 1.20.0 imports OK\n"
                   + "\n  Step 3: Removing conflicting packages...\n  Uninstalling onnxruntime...\n"
                   + p + "uninstall onnxruntime -y\n"
                   + "\n  Step 4: Restoring onnxruntime-gpu files shared with the removed packages...\n"
                   + p + "install --force-reinstall --no-deps onnxruntime-gpu\n  ✓ onnxruntime 1.20.0 imports OK\n"
                   + "\n🔍 Verifying...\n✅ CUDAExecutionProvider is available!\n"
                   + "   Providers: CUDAExecutionProvider, CPUExecutionProvider\n   GPU ready (CUDA 12.4)\n"
                   + HINTS.format("cuda"))
    assert setup.calls() == [["install", "--force-reinstall", "onnxruntime-gpu"], ["uninstall", "onnxruntime", "-y"],
                             ["install", "--force-reinstall", "--no-deps", "onnxruntime-gpu"]]
    assert setup.now_installed() == {"onnxruntime-gpu": "1.20.0"}
    assert setup.fresh_import() == "1.20.0"


def test_cpu_removes_both_gpu_runtimes_in_order(setup):
    setup.installed(onnxruntime_directml="1.19.0", onnxruntime_gpu="1.19.0")
    out = setup.run("cpu")
    assert "\n  Step 1: Installing onnxruntime...\n" in out
    assert setup.calls() == [["install", "onnxruntime"], ["uninstall", "onnxruntime-gpu", "-y"],
                             ["uninstall", "onnxruntime-directml", "-y"],
                             ["install", "--force-reinstall", "--no-deps", "onnxruntime"]]
    assert out.endswith("\n🔍 Verifying...\n✅ CPUExecutionProvider is available!\n   Providers: CPUExecutionProvider\n"
                        + HINTS.format("cpu"))
    assert setup.now_installed() == {"onnxruntime": "1.20.0"}


def test_gpu_is_cuda_under_its_own_name(setup):
    # No runtime distribution installed (the tool itself loads package files that none lists):
    # no "Currently installed" block and no Step 3.
    gpu_stand_ins.write_runtime(setup.site, "0.1", ["CPUExecutionProvider"])
    out = setup.run("gpu")
    assert out.startswith(HEAD.format("gpu") + PLAN.format("gpu") + "\n  Step 1: Installing onnxruntime-gpu...\n")
    assert "Step 3" not in out and "Currently installed" not in out
    assert out.endswith("   GPU ready (CUDA 12.4)\n" + HINTS.format("cuda"))
    assert setup.calls() == [["install", "onnxruntime-gpu"]]


def test_failed_install_changes_nothing(setup):
    setup.installed(onnxruntime="1.18.0")
    setup.script(fail={"install onnxruntime-gpu": [1, "ERROR: No matching distribution found for onnxruntime-gpu\n"]})
    out = setup.run("cuda")
    assert out.endswith("\n  Step 1: Installing onnxruntime-gpu...\n" + setup.pip + "install onnxruntime-gpu\n"
                        "  ✗ Failed: ERROR: No matching distribution found for onnxruntime-gpu\n"
                        "\n✗ Failed to install onnxruntime-gpu.\n"
                        "   Environment UNCHANGED — your previous setup still works.\n"
                        "   Manual retry: pip install onnxruntime-gpu\n")
    assert setup.calls() == [["install", "onnxruntime-gpu"]]
    assert setup.now_installed() == {"onnxruntime": "1.18.0"}


def test_failed_verification_restores_the_earlier_versions(setup):
    setup.installed(onnxruntime="1.18.0")
    setup.script(broken=["onnxruntime-gpu"])
    out = setup.run("cuda")
    p = setup.pip
    tail = out[out.index("\n  Step 2"):]
    assert tail.startswith("\n  Step 2: Verifying onnxruntime-gpu import...\n"
                           "  ✗ onnxruntime import failed after install:\n    Traceback (most recent call last):\n")
    shown = tail[tail.index("after install:\n    ") + len("after install:\n    "):tail.index("\n   Rolling back")]
    assert len(shown) == 200  # the first 200 characters of the fresh interpreter's error output
    assert tail.endswith("   Rolling back: removing onnxruntime-gpu and restoring onnxruntime==1.18.0...\n"
                         + p + "uninstall onnxruntime-gpu -y\n"
                         + p + "install --force-reinstall --no-deps onnxruntime==1.18.0\n"
                         "   ✓ Rolled back: onnxruntime==1.18.0 installed, as before\n"
                         "\n✗ Setup failed: onnxruntime-gpu does not import.\n")
    assert setup.now_installed() == {"onnxruntime": "1.18.0"}
    assert setup.fresh_import() == "1.18.0"


def test_failed_verification_of_cpu_from_nothing(setup):
    gpu_stand_ins.write_runtime(setup.site, "0.1", ["CPUExecutionProvider"])  # files without a distribution
    setup.script(broken=["onnxruntime"], fail={"uninstall onnxruntime -y": [2, "", ]})
    out = setup.run("cpu")
    assert out.endswith("   Rolling back: removing onnxruntime...\n" + setup.pip + "uninstall onnxruntime -y\n"
                        "  ✗ Failed: \n   ✗ Rollback incomplete; check with: vt-anpr gpu-info\n"
                        "\n✗ Setup failed: onnxruntime does not import.\n")
    assert setup.calls() == [["install", "onnxruntime"], ["uninstall", "onnxruntime", "-y"]]


def test_removals_then_a_failed_repair_roll_back(setup):
    setup.installed(onnxruntime="1.18.0")
    setup.script(fail={"install --force-reinstall --no-deps onnxruntime-gpu": [1, "network down"]})
    out = setup.run("cuda")
    # the removal took the shared package folder with it, so the runtime no longer imports
    assert "  ✗ Failed: network down\n  ✗ onnxruntime import failed after install:\n" in out
    assert setup.calls() == [["install", "onnxruntime-gpu"], ["uninstall", "onnxruntime", "-y"],
                             ["install", "--force-reinstall", "--no-deps", "onnxruntime-gpu"],
                             ["uninstall", "onnxruntime-gpu", "-y"],
                             ["install", "--force-reinstall", "--no-deps", "onnxruntime==1.18.0"]]
    assert out.endswith("\n✗ Setup failed: onnxruntime-gpu does not import.\n")
    assert setup.now_installed() == {"onnxruntime": "1.18.0"}
    assert setup.fresh_import() == "1.18.0"


def test_failed_removal_goes_on(setup):
    setup.installed(onnxruntime_directml="1.19.0", onnxruntime="1.18.0")
    setup.script(fail={"uninstall onnxruntime -y": [1, "permission denied"]})
    out = setup.run("gpu")
    assert ("  Uninstalling onnxruntime...\n" + setup.pip + "uninstall onnxruntime -y\n  ✗ Failed: permission denied\n"
            "  ⚠️  Could not uninstall onnxruntime — but onnxruntime-gpu is installed and works.\n"
            "     You may see provider conflicts. Run manually: pip uninstall onnxruntime -y\n"
            "  Uninstalling onnxruntime-directml...\n") in out
    assert "\n✅ CUDAExecutionProvider is available!\n" in out


def test_shortcut_when_only_the_target_is_installed(setup):
    setup.installed(onnxruntime="1.18.0")
    assert setup.run("cpu") == (HEAD.format("cpu") + "\n📦 Currently installed:\n   onnxruntime 1.18.0\n"
                                "\n✅ onnxruntime 1.18.0 already installed, no conflicts.\n"
                                "\n🔍 Verifying...\n✅ CPUExecutionProvider is available!\n"
                                "   Providers: CPUExecutionProvider\n" + HINTS.format("cpu"))
    assert setup.calls() == []


def test_missing_provider_still_gives_the_hints(setup):
    setup.installed(onnxruntime="1.18.0")
    setup.script(providers={"onnxruntime-gpu": ["CPUExecutionProvider"]})
    out = setup.run("cuda")
    assert out.endswith("\n🔍 Verifying...\n⚠️  CUDAExecutionProvider not found in providers: CPUExecutionProvider\n"
                        "   Possible causes:\n   • CUDA toolkit not installed (need CUDA 12.x)\n   • cuDNN not installed\n"
                        "   • CUDA libs not in LD_LIBRARY_PATH\n   Check: nvidia-smi\n" + HINTS.format("cuda"))


@pytest.mark.parametrize("system, machine, target, reason", [
    ("Darwin", "arm64", "cuda", "onnxruntime-gpu (CUDA) is not available on macOS. Apple Silicon/Intel Macs use CPU "
                                "inference. Run: vt-anpr gpu-setup cpu"),
    ("Linux", "aarch64", "gpu", "onnxruntime-gpu CUDA wheels are x86_64-only. ARM64 Linux must use CPU inference. "
                                "Run: vt-anpr gpu-setup cpu"),
    ("Linux", "ARM64", "cuda", "onnxruntime-gpu CUDA wheels are x86_64-only. ARM64 Linux must use CPU inference. "
                               "Run: vt-anpr gpu-setup cpu"),
    ("Linux", "x86_64", "directml", "onnxruntime-directml is Windows-only (detected: Linux). Run: vt-anpr gpu-setup "
                                    "cpu or cuda."),
    ("Darwin", "x86_64", "directml", "onnxruntime-directml is Windows-only (detected: Darwin). Run: vt-anpr "
                                     "gpu-setup cpu or cuda."),
])
def test_refused_targets_change_nothing(run, cli, monkeypatch, system, machine, target, reason):
    monkeypatch.setattr(platform, "system", lambda: system)
    monkeypatch.setattr(platform, "machine", lambda: machine)
    assert run("gpu-setup", target)[:3] == (0, HEAD.format(target) + f"\n✗ {reason}\n", "")
    assert cli._gpu_target_supported(target) == (False, reason)


@pytest.mark.parametrize("system, machine, target", [
    ("Windows", "ARM64", "cuda"), ("Windows", "AMD64", "directml"), ("Linux", "x86_64", "gpu"), ("Darwin", "arm64", "cpu"),
])
def test_supported_targets(cli, monkeypatch, system, machine, target):
    monkeypatch.setattr(platform, "system", lambda: system)
    monkeypatch.setattr(platform, "machine", lambda: machine)
    assert cli._gpu_target_supported(target) == (True, "")


def test_default_target_is_cuda(run, monkeypatch):
    monkeypatch.setattr(platform, "system", lambda: "Darwin")
    assert run("gpu-setup")[1].startswith(HEAD.format("cuda"))

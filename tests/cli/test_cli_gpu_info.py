"""`vt-anpr gpu-info` with stand-in ONNX Runtime modules, distribution lists and CUDA runtime."""

import importlib.metadata
import platform
import subprocess
import sys
import types

import re
import pytest

from support import gpu_stand_ins
from support.child_process import child_env, vt_anpr_command
from vantrel_anpr._version import __version__

HEAD = ("Vantrel ANPR System Information\n" + "=" * 50 + "\n"
        f"\n📦 Package Version: {__version__}\n"
        "\n📊 Image Backend:\n" + "-" * 40 + "\nOpenCV: <version>\n"
        "\n🚀 Model Backend Support (V14–V16):\n" + "-" * 40 + "\n")
SUMMARY = "\n📋 Summary:\n" + "-" * 40 + "\nAvailable models: V16 (recommended), V15, V14\n"
NONE_READY = "⚠️  No backends available - install onnxruntime\n"


def runtime(providers=("CPUExecutionProvider",), version="1.20.1"):
    module = types.ModuleType("onnxruntime")
    if version is not None:
        module.__version__ = version
    if isinstance(providers, Exception):
        def get_available_providers():
            raise providers
    else:
        def get_available_providers():
            return list(providers)
    module.get_available_providers = get_available_providers
    return module


class Dist:
    def __init__(self, name, version="1.0"):
        self.metadata = {"Name": name, "Version": version}


@pytest.fixture
def machine(monkeypatch):
    """Sets the stand-ins: the runtime module (None: not installed), TensorRT bindings, the system
    name and the installed distributions."""
    def set_up(runtime_module, system="Linux", tensorrt=None, dists=("onnxruntime",)):
        monkeypatch.setitem(sys.modules, "onnxruntime", runtime_module)
        trt = None
        if tensorrt is not None:
            trt = types.ModuleType("tensorrt")
            trt.__version__ = tensorrt
        monkeypatch.setitem(sys.modules, "tensorrt", trt)
        monkeypatch.setattr(platform, "system", lambda: system)
        if isinstance(dists, Exception):
            def distributions():
                raise dists
        else:
            def distributions():
                return [Dist(name) for name in dists]
        monkeypatch.setattr(importlib.metadata, "distributions", distributions)
    return set_up


@pytest.mark.parametrize("setup, backends, tail", [
    # Linux with the CPU runtime alone: no tip under the header
    (dict(runtime_module=runtime()),
     "✅ CPU (ONNX Runtime 1.20.1)\n❌ CUDA (Not available)\n⚠️  DirectML (Windows only)\n❌ TensorRT (Not available)\n",
     "Backends ready: cpu\n\n💡 Tips:\n"),
    (dict(runtime_module=runtime(version=None)),
     "✅ CPU (ONNX Runtime)\n❌ CUDA (Not available)\n⚠️  DirectML (Windows only)\n❌ TensorRT (Not available)\n",
     "Backends ready: cpu\n\n💡 Tips:\n"),
    # no runtime: Linux leaves DirectML to Windows, Windows cannot check it
    (dict(runtime_module=None, dists=()),
     "❌ CPU (ONNX Runtime not installed)\n❌ CUDA (Cannot check)\n⚠️  DirectML (Windows only)\n❌ TensorRT (Cannot check)\n",
     NONE_READY + "\n💡 Tips:\n• Install onnxruntime: pip install onnxruntime\n"),
    (dict(runtime_module=None, system="Windows", dists=()),
     "❌ CPU (ONNX Runtime not installed)\n❌ CUDA (Cannot check)\n❌ DirectML (Cannot check)\n❌ TensorRT (Cannot check)\n",
     NONE_READY + "\n💡 Tips:\n• Install onnxruntime: pip install onnxruntime\n• For DirectML: vt-anpr gpu-setup directml\n"),
    # Windows with DirectML; the summary keeps its own order
    (dict(runtime_module=runtime(["DmlExecutionProvider", "CPUExecutionProvider"]), system="Windows",
          dists=("onnxruntime", "onnxruntime-directml")),
     "✅ CPU (ONNX Runtime 1.20.1)\n❌ CUDA (Not available)\n✅ DirectML (Windows GPU acceleration)\n❌ TensorRT (Not available)\n",
     "Backends ready: cpu, directml\n\n💡 Tips:\n"
     "⚠️  Both onnxruntime (CPU) and onnxruntime-directml are installed — DirectML provider may be hidden\n"
     "   Fix: vt-anpr gpu-setup cuda\n"),
    (dict(runtime_module=runtime(), system="Windows", dists=("ONNXRuntime", "onnxruntime-gpu", "onnxruntime-directml")),
     "✅ CPU (ONNX Runtime 1.20.1)\n❌ CUDA (Not available)\n❌ DirectML (Not available on Windows)\n❌ TensorRT (Not available)\n",
     "Backends ready: cpu\n\n💡 Tips:\n"
     "⚠️  Both onnxruntime (CPU) and onnxruntime-gpu are installed — GPU provider may be hidden\n"
     "   Fix: vt-anpr gpu-setup cuda\n• For DirectML: vt-anpr gpu-setup directml\n"),
    # TensorRT bindings beside a runtime without its provider, and with it
    (dict(runtime_module=runtime(), tensorrt="10.0.1", dists=RuntimeError("broken metadata")),
     "✅ CPU (ONNX Runtime 1.20.1)\n❌ CUDA (Not available)\n⚠️  DirectML (Windows only)\n❌ TensorRT (Not available)\n"
     "   ⚠️  TensorRT 10.0.1 installed but not in ONNX Runtime\n   💡 Install: pip install onnxruntime-gpu\n",
     "Backends ready: cpu\n\n💡 Tips:\n"),
    (dict(runtime_module=runtime(["TensorrtExecutionProvider", "CPUExecutionProvider"]), tensorrt="10.0.1"),
     "✅ CPU (ONNX Runtime 1.20.1)\n❌ CUDA (Not available)\n⚠️  DirectML (Windows only)\n✅ TensorRT 10.0.1 (NVIDIA optimization)\n",
     "Backends ready: cpu, tensorrt\n\n💡 Tips:\n"),
    (dict(runtime_module=runtime(["TensorrtExecutionProvider"])),
     "✅ CPU (ONNX Runtime 1.20.1)\n❌ CUDA (Not available)\n⚠️  DirectML (Windows only)\n✅ TensorRT (NVIDIA optimization)\n",
     "Backends ready: cpu, tensorrt\n\n💡 Tips:\n"),
    # the provider list cannot be had: every provider probe says so on its own
    (dict(runtime_module=runtime(RuntimeError("no providers")), system="Windows"),
     "✅ CPU (ONNX Runtime 1.20.1)\n❌ CUDA (Cannot check)\n❌ DirectML (Cannot check)\n❌ TensorRT (Cannot check)\n",
     "Backends ready: cpu\n\n💡 Tips:\n• For DirectML: vt-anpr gpu-setup directml\n"),
])
def test_report(run, machine, setup, backends, tail):
    machine(**setup)
    status, out, err, _ = run("gpu-info")
    assert (status, err) == (0, "")
    assert re.sub(r"(?m)^OpenCV: \d+\.\d+\.\d+$", "OpenCV: <version>", out) == HEAD + backends + SUMMARY + tail


def test_conflict_helper(cli, machine):
    machine(runtime(), dists=("onnxruntime", "onnxruntime-gpu"))
    assert cli._detect_ort_conflict() == ("Both onnxruntime (CPU) and onnxruntime-gpu are installed — "
                                          "GPU provider may be hidden")
    machine(runtime(), dists=("onnxruntime-gpu", "onnxruntime-directml"))
    assert cli._detect_ort_conflict() == ""


@pytest.fixture(scope="module")
def cuda_runtime(tmp_path_factory):
    return gpu_stand_ins.build_cuda_runtime(tmp_path_factory.mktemp("cudart")).parent


@pytest.mark.parametrize("version, line", [
    ("12040", "✅ CUDA (CUDA 12.4) (GPU acceleration available)"),
    ("11080", "✅ CUDA (CUDA 11.8) (GPU acceleration available)"),
    ("x", "✅ CUDA (GPU acceleration available)"),  # the call fails: no version
])
def test_cuda_line_with_a_stand_in_cuda_runtime(tmp_path, cuda_runtime, version, line):
    site = tmp_path / "site"
    gpu_stand_ins.write_runtime(site, "1.20.0", ["CUDAExecutionProvider", "CPUExecutionProvider"])
    env = child_env(site, LD_LIBRARY_PATH=str(cuda_runtime), VT_CUDART_VERSION=version)
    done = subprocess.run(vt_anpr_command("gpu-info"), env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert f"\n✅ CPU (ONNX Runtime 1.20.0)\n{line}\n" in done.stdout
    assert "Backends ready: cpu, cuda\n" in done.stdout

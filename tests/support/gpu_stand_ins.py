"""Stand-ins for the GPU commands: ONNX Runtime distributions in a folder on the path, their
installer (through `support.fake_pip`), and a CUDA runtime library.

A runtime distribution is an `onnxruntime` package (one folder that all of them share, as the real
ones do) and a `<name>-<version>.dist-info` folder that the interpreter's list of installed
distributions reads. The fake installer, given VT_PIP_SITE, installs and removes them there:
  install [--force-reinstall] [--no-deps] NAME[==VERSION]   writes NAME's files
  uninstall NAME -y                                         removes NAME and the shared package
VT_PIP_SCRIPT names a JSON file: {"fail": {"<arguments joined by blanks>": [status, stderr]},
"broken": [names whose package fails to import], "versions": {name: version installed},
"providers": {name: [providers its package reports]}}.
"""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

PROVIDERS = {
    "onnxruntime": ["CPUExecutionProvider"],
    "onnxruntime-gpu": ["CUDAExecutionProvider", "CPUExecutionProvider"],
    "onnxruntime-directml": ["DmlExecutionProvider", "CPUExecutionProvider"],
}
IMPORT_ERROR = "libcudnn.so.9: cannot open shared object file: No such file or directory"

CUDA_RUNTIME_SOURCE = r"""
#include <stdlib.h>
int cudaRuntimeGetVersion(int *version) {
  const char *text = getenv("VT_CUDART_VERSION");
  if (text && text[0] == 'x') return 35;  /* cudaErrorInsufficientDriver */
  *version = text ? atoi(text) : 12040;
  return 0;
}
"""


def dist_info(site: Path, name: str) -> Path | None:
    prefix = name.replace("-", "_") + "-"
    for entry in site.glob("*.dist-info"):
        if entry.name.startswith(prefix):
            return entry
    return None


def write_distribution(site: Path, name: str, version: str) -> None:
    """Only the metadata: the distribution is listed as installed."""
    old = dist_info(site, name)
    if old:
        shutil.rmtree(old)
    folder = site / f"{name.replace('-', '_')}-{version}.dist-info"
    folder.mkdir(parents=True)
    (folder / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n")


def write_runtime(site: Path, version: str, providers, broken: bool = False) -> None:
    """The shared `onnxruntime` package as one distribution leaves it."""
    package = site / "onnxruntime"
    shutil.rmtree(package, ignore_errors=True)
    package.mkdir(parents=True)
    body = f"raise ImportError({IMPORT_ERROR!r})\n" if broken else (
        f"__version__ = {version!r}\n"
        f"def get_available_providers():\n    return {list(providers)!r}\n")
    (package / "__init__.py").write_text(body)


def install(site: Path, name: str, version: str, broken: bool = False, providers=None) -> None:
    write_distribution(site, name, version)
    if name in PROVIDERS:
        write_runtime(site, version, providers or PROVIDERS[name], broken)
    elif name == "huggingface_hub":
        (site / "huggingface_hub").mkdir(exist_ok=True)
        (site / "huggingface_hub" / "__init__.py").write_text("def hf_hub_download(**kwargs):\n    raise OSError('offline')\n")


def fake_install(args) -> int:
    """The fake installer's work on VT_PIP_SITE; returns its exit status."""
    site = Path(os.environ["VT_PIP_SITE"])
    script_file = os.environ.get("VT_PIP_SCRIPT")
    script = json.loads(Path(script_file).read_text()) if script_file and Path(script_file).exists() else {}
    failure = script.get("fail", {}).get(" ".join(args))
    if failure:
        sys.stderr.write(failure[1])
        return failure[0]
    if args[0] == "install":
        name, _, version = args[-1].partition("==")
        install(site, name, version or script.get("versions", {}).get(name, "1.20.0"),
                broken=name in script.get("broken", []), providers=script.get("providers", {}).get(name))
        return 0
    if args[0] == "uninstall":
        name = args[1]
        entry = dist_info(site, name)
        if entry is None:
            sys.stderr.write(f"WARNING: Skipping {name} as it is not installed.\n")
            return 0
        shutil.rmtree(entry)
        if name in PROVIDERS:
            shutil.rmtree(site / "onnxruntime", ignore_errors=True)
        return 0
    return 1


def build_cuda_runtime(folder: Path) -> Path:
    """Compiles a `libcudart.so` whose cudaRuntimeGetVersion reports VT_CUDART_VERSION (default 12040;
    a value starting with "x" fails the call). Put the folder on LD_LIBRARY_PATH of a new process."""
    folder.mkdir(parents=True, exist_ok=True)
    source = folder / "cudart.c"
    source.write_text(CUDA_RUNTIME_SOURCE)
    library = folder / "libcudart.so"
    compiler = shutil.which("cc") or shutil.which("gcc")
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(source)], check=True)
    return library

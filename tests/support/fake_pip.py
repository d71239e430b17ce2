"""A stand-in `pip` module for a child interpreter: put the folder that `write_fake_pip` fills first
on PYTHONPATH and `python -m pip ...` runs it instead of the real installer.

It appends its argument list as a JSON line to VT_PIP_RECORD and reads from the environment:
  VT_PIP_SITE           a folder of stand-in runtime distributions that it installs and removes
                        (see `support.gpu_stand_ins`); the variables below are then not read
  VT_PIP_STATUS         exit status of `install --upgrade` (default 0)
  VT_PIP_STDERR         text written to standard error by `install --upgrade`
  VT_PIP_VERSION_FILE   a version module that `install --upgrade` rewrites with VT_PIP_NEW_VERSION
  VT_PIP_REINSTALL      exit status of `install --force-reinstall` (default 0)
"""

from pathlib import Path

MAIN = '''
import json, os, sys
args = sys.argv[1:]
with open(os.environ["VT_PIP_RECORD"], "a") as f:
    f.write(json.dumps(args) + "\\n")
if os.environ.get("VT_PIP_SITE"):
    sys.path.insert(0, TESTS)
    from support.gpu_stand_ins import fake_install
    sys.exit(fake_install(args))
if args[:2] == ["install", "--upgrade"]:
    sys.stderr.write(os.environ.get("VT_PIP_STDERR", ""))
    status = int(os.environ.get("VT_PIP_STATUS", "0"))
    if status == 0 and os.environ.get("VT_PIP_NEW_VERSION"):
        with open(os.environ["VT_PIP_VERSION_FILE"], "w") as f:
            f.write("__version__ = %r\\n" % os.environ["VT_PIP_NEW_VERSION"])
    sys.exit(status)
if args[:2] == ["install", "--force-reinstall"]:
    sys.exit(int(os.environ.get("VT_PIP_REINSTALL", "0")))
'''


def write_fake_pip(root: Path) -> None:
    package = root / "pip"
    package.mkdir(parents=True, exist_ok=True)
    (package / "__init__.py").write_text("")
    tests = str(Path(__file__).resolve().parents[1])
    (package / "__main__.py").write_text(f"TESTS = {tests!r}\n" + MAIN)

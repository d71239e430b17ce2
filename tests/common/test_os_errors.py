"""An error whose cause is an operating-system call reaches Python as Python's own os.makedirs and
open raise it for the same path: the OSError subclass of its errno, with errno, strerror and
filename set, and the same text."""

import json
import os
import subprocess

import pytest

from support.archives import VERSION_OK, tar_gz
from support.as_nobody import NOBODY, needs_root, run_as_nobody
from support.as_nobody import reachable  # noqa: F401 (fixture)
from support.http_double import HttpDouble, Reply
from support.local_vlm import CPU, DL, TAG, build, publish
from vantrel_anpr import vantrel_anpr_mmc_local, vantrel_anpr_server_config, vantrel_anpr_server_db

CONFIG = {"server": {"port": 8000}, "notes": "n" * 100_000}


def python_save(path):
    """What Python's own code does to save a file: make its folder, then open it and write."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as file:
        file.write(json.dumps(CONFIG))


def python_makedirs(path):
    os.makedirs(path, exist_ok=True)


def save_config(path):
    vantrel_anpr_server_config.save_config(CONFIG, str(path))


def open_database(path):
    vantrel_anpr_server_db.ANPRDatabase(str(path))


def download_extract(folder):
    # The folder is made before anything is fetched; nothing answers at the address.
    vantrel_anpr_mmc_local._download_extract("http://127.0.0.1:9/llama.tar.gz", str(folder))


def a_file(tmp_path):
    plain = tmp_path / "plain"
    plain.write_text("")
    return plain


def a_dangling_link(tmp_path):
    link = tmp_path / "link.yaml"
    os.symlink("missing/server_config.yaml", link)  # a folder that the save does not make
    return link


def a_folder(tmp_path):
    folder = tmp_path / "server_config.yaml"
    folder.mkdir()
    return folder


# (package call, Python's own steps for it, the path it is given)
CASES = {
    "save under a regular file": (save_config, python_save, lambda t: a_file(t) / "server_config.yaml"),
    "save two levels under a regular file": (save_config, python_save, lambda t: a_file(t) / "sub" / "c.yaml"),
    "save through a link into a missing folder": (save_config, python_save, a_dangling_link),
    "save where a folder stands": (save_config, python_save, a_folder),
    "database under a regular file": (open_database, lambda p: python_makedirs(os.path.dirname(p)),
                                      lambda t: a_file(t) / "sub" / "h.db"),
    "download folder under a regular file": (download_extract, python_makedirs, lambda t: a_file(t) / "sub"),
}


def outcome(step, path):
    """What `step(path)` raises: type name, errno, strerror, filename and text."""
    with pytest.raises(OSError) as raised:
        step(path)
    error = raised.value
    return type(error).__name__, error.errno, error.strerror, error.filename, str(error)


@pytest.mark.parametrize("case", CASES)
def test_os_errors_are_raised_as_python_raises_them(tmp_path, home, case):
    call, python_call, make_path = CASES[case]
    path = str(make_path(tmp_path))
    expected = outcome(python_call, path)
    assert expected[0] != "OSError" and expected[3] is not None  # a case that tells the classes apart
    assert outcome(call, path) == expected


@needs_root
def test_a_file_closed_to_the_caller_is_a_permission_error(reachable):  # noqa: F811 (fixture)
    path = reachable / "server_config.yaml"
    path.write_text("server: {}\n")
    os.chmod(path, 0o644)  # root's, in root's folder
    done = run_as_nobody(f"""
import json
def outcome(step):
    try:
        step()
    except OSError as error:
        return [type(error).__name__, error.errno, error.strerror, error.filename, str(error)]
def python_save():
    with open({str(path)!r}, "w") as file:
        file.write("x")
package = outcome(lambda: vantrel_anpr.vantrel_anpr_server_config.save_config({{}}, {str(path)!r}))
print(json.dumps([package, outcome(python_save)]))
""")
    assert (done.returncode, done.stderr) == (0, "")
    package, python = json.loads(done.stdout)
    assert python[0] == "PermissionError"
    assert package == python


def test_an_extraction_that_cannot_make_a_folder_fails_as_makedirs_does(tmp_path):
    dest = tmp_path / "dest"
    dest.mkdir()
    (dest / "build").write_text("")  # where the archive's first folder goes
    members = [("build/", "dir", None), ("build/bin/", "dir", None), ("build/bin/llama-server", "file", VERSION_OK)]
    with HttpDouble() as server:
        server.routes["/llama.tar.gz"] = Reply(200, tar_gz(members))
        package = outcome(lambda p: vantrel_anpr_mmc_local._download_extract(server.url + "/llama.tar.gz", p),
                          str(dest))
    assert package == outcome(python_makedirs, str(dest / "build"))
    assert package[0] == "FileExistsError"


def python_read(path):
    with open(path, "rb") as file:
        file.read()


@pytest.mark.parametrize("make", [lambda p: None, os.mkdir], ids=["missing model", "model path of a folder"])
def test_a_model_file_that_cannot_be_read_is_the_cause_of_the_load_failure(tmp_path, monkeypatch, make):
    from vantrel_anpr import vantrel_anpr_d_v16

    path = str(tmp_path / "model.dat")
    make(path)
    monkeypatch.setattr(vantrel_anpr_d_v16, "download_anpr_detector_v16_model", lambda name: path)

    def load(_):
        with pytest.raises(RuntimeError, match=r"^Model load failed \(dv16\)$") as raised:
            vantrel_anpr_d_v16.vt_anpr_detector_v16("320p_fp32", "cpu")
        raise raised.value.__context__

    assert outcome(load, path) == outcome(python_read, path)


def own(path, owner, mode=0o755):
    """The folder `path` (made when missing), of `owner` and `mode`."""
    path.mkdir(parents=True, exist_ok=True)
    os.chown(path, owner, owner)
    os.chmod(path, mode)
    return path


@needs_root
def test_a_cached_model_closed_to_the_caller_fails_its_load_with_a_permission_error(reachable):  # noqa: F811
    model = reachable / ".vantrel" / "vantrel_anpr_data" / "v16" / "vantrel_anpr_d_v16_320p_fp32.dat"
    model.parent.mkdir(parents=True)
    model.write_bytes(b"onnx")
    os.chmod(model, 0o600)  # root's
    done = run_as_nobody(f"""
def outcome(error):
    return [type(error).__name__, error.errno, error.strerror, error.filename, str(error)]
try:
    vantrel_anpr.vantrel_anpr_d_v16.vt_anpr_detector_v16("320p_fp32", "cpu")
except RuntimeError as error:
    package = [str(error), outcome(error.__context__)]
try:
    open({str(model)!r}, "rb").read()
except OSError as error:
    python = outcome(error)
print(json.dumps([package, python]))
""", before="import json, vantrel_anpr.vantrel_anpr_d_v16", HOME=str(reachable), VANTREL_ANPR_SKIP_UPDATE="1",
                         VANTREL_MODEL_SERVER_URL="http://127.0.0.1:9/")
    assert (done.returncode, done.stderr) == (0, "")
    (message, cause), python = json.loads(done.stdout)
    assert python[0] == "PermissionError"
    assert (message, cause) == ("Model load failed (dv16)", python)


@needs_root
def test_an_install_over_a_build_the_user_cannot_remove_fails_with_a_permission_error(reachable):  # noqa: F811
    if os.uname().machine.lower() not in ("x86_64", "amd64"):
        pytest.skip("the release asset names are those of 64-bit x86 Linux")
    bin_dir = own(reachable / "bin", NOBODY)
    for tree in (bin_dir / f"llama-{TAG}-cpu", reachable / "twin"):  # the old build, and one for rmtree
        (tree / "old").mkdir(parents=True)
        (tree / "old" / "lib").write_text("")
        own(tree, NOBODY)
    stuck = bin_dir / f"llama-{TAG}-cpu" / "old" / "lib"
    with HttpDouble() as server:
        publish(server, {CPU: build()})
        done = run_as_nobody(f"""
def outcome(error):
    return [type(error).__name__, error.errno, error.strerror, error.filename, str(error)]
try:
    local.download_server_bin(variant="cpu", force=True)
except RuntimeError as error:
    package = [str(error), outcome(error.__cause__)]
try:
    shutil.rmtree({str(reachable / "twin")!r})
except OSError as error:
    python = outcome(error)
print(json.dumps([package, python]))
""", before=f"""import json, shutil, vantrel_anpr.vantrel_anpr_mmc_local as local
local._BIN_DIR, local._BIN_MARKER = {str(bin_dir)!r}, {str(bin_dir / "marker.txt")!r}
local._DEV_DIR = local._DEV_SERVER_BIN = ""
local._LLAMA_API_LATEST = {server.url + "/repos/ggml-org/llama.cpp/releases/latest"!r}
local._LLAMA_DL_BASE = {server.url + DL!r}""")
    assert (done.returncode, done.stderr) == (0, "")
    (message, cause), python = json.loads(done.stdout)
    # Python's rmtree names the entry by its name alone; the install names its whole path.
    assert python[:3] == ["PermissionError", 13, "Permission denied"]
    assert cause == [*python[:3], str(stuck), f"[Errno 13] Permission denied: '{stuck}'"]
    assert message.endswith(f"Details: cpu: {cause[4]}")
    assert stuck.exists() and os.listdir(bin_dir) == [f"llama-{TAG}-cpu"]


@pytest.fixture
def full_disk(tmp_path):
    """A tmpfs of 64 KiB with no block left; unmounted afterwards. Skips where mounting is not
    permitted."""
    disk = tmp_path / "disk"
    disk.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(disk)], capture_output=True,
                             text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount here: {mounted.stderr.strip()}")
    try:
        with open(disk / "filler", "wb", buffering=0) as filler:
            while True:
                filler.write(b"f" * 4096)
    except OSError:
        pass
    yield disk
    subprocess.run(["umount", "--lazy", str(disk)], check=True)


def test_a_full_disk_is_enospc_naming_the_file_saved(full_disk):
    path = str(full_disk / "server_config.yaml")
    python = outcome(python_save, path)
    os.unlink(path)
    # Python's write names no file; the save names the file it could not save, as its text did.
    assert python[:3] == ("OSError", 28, "No space left on device")
    assert outcome(save_config, path) == (*python[:3], path, f"[Errno 28] No space left on device: '{path}'")

"""remove_models and remove_server_bin on folders that the user may not change: the report names
the folder only once it is gone, counts only the bytes that went, and gives the OS error that kept
the rest, as shutil.rmtree meets it on a tree of the same shape. Root removes anything, so the calls
run as the user nobody in a child interpreter."""

import json
import os
from dataclasses import dataclass

import pytest

from support.as_nobody import NOBODY, needs_root, run_as_nobody
from support.as_nobody import reachable  # noqa: F401 (fixture)

ROOT = 0
IMPORTS = "import json, shutil, vantrel_anpr.vantrel_anpr_mmc_local as local"


@dataclass
class Tree:
    entries: list  # (path below the holding folder, owner, mode, bytes: None for a folder)
    removed: bool  # the folder is gone
    freed: int  # bytes that went
    left: list  # what stays below the holding folder


# The folder removed is "t"; the holding folder "" comes first, then "t" and what it holds.
TREES = {
    "folder installed by root": Tree(
        [("", NOBODY, 0o755, None), ("t", ROOT, 0o755, None), ("t/a.gguf", ROOT, 0o644, 1000)],
        False, 0, ["t", "t/a.gguf"]),
    "the user's folder of mode 0555": Tree(
        [("", NOBODY, 0o755, None), ("t", NOBODY, 0o555, None), ("t/a.gguf", NOBODY, 0o644, 1000)],
        False, 0, ["t", "t/a.gguf"]),
    "sub-folder installed by root": Tree(
        [("", NOBODY, 0o755, None), ("t", NOBODY, 0o755, None), ("t/a.gguf", NOBODY, 0o644, 1000),
         ("t/sub", ROOT, 0o755, None), ("t/sub/b", ROOT, 0o644, 24)],
        False, 1000, ["t", "t/sub", "t/sub/b"]),
    "folder held by a folder of root's": Tree(
        [("", ROOT, 0o755, None), ("t", NOBODY, 0o755, None), ("t/a.gguf", NOBODY, 0o644, 1000)],
        False, 1000, ["t"]),
}

REMOVALS = {"remove_models": "_MODEL_DIR", "remove_server_bin": "_BIN_DIR"}


def lay_out(tree, holder):
    for name, owner, mode, size in tree.entries:
        path = holder / name
        if size is None:
            path.mkdir(exist_ok=True)
        else:
            path.write_bytes(b"x" * size)
    for name, owner, mode, size in reversed(tree.entries):  # modes last: a folder of 0555 is filled first
        os.chown(holder / name, owner, owner)
        os.chmod(holder / name, mode)


def left_below(holder):
    return sorted(os.path.relpath(os.path.join(top, name), holder)
                  for top, folders, files in os.walk(holder) for name in folders + files)


@needs_root
@pytest.mark.parametrize("removal", REMOVALS)
@pytest.mark.parametrize("case", TREES)
def test_a_removal_reports_what_went_and_what_kept_the_rest(reachable, case, removal):  # noqa: F811 (fixture)
    tree = TREES[case]
    ours, twin = reachable / "ours", reachable / "twin"
    lay_out(tree, ours)
    lay_out(tree, twin)
    folder, twin_folder = str(ours / "t"), str(twin / "t")
    done = run_as_nobody(f"""
met = []
shutil.rmtree({twin_folder!r}, onerror=lambda call, path, info: met.append(
    [type(info[1]).__name__, info[1].errno, info[1].strerror, path]))
print(json.dumps([local.{removal}(), met[:1]]))
""", before=f"{IMPORTS}\nlocal.{REMOVALS[removal]} = {folder!r}")
    assert (done.returncode, done.stderr) == (0, "")
    report, met = json.loads(done.stdout)
    assert left_below(ours) == left_below(twin) == tree.left
    expected = {"removed": [folder] if tree.removed else [], "freed_bytes": tree.freed, "dir": folder}
    if met:
        kind, errno, strerror, path = met[0]
        assert kind == "PermissionError"
        expected["error"] = f"[Errno {errno}] {strerror}: '{path.replace(twin_folder, folder, 1)}'"
    assert report == expected

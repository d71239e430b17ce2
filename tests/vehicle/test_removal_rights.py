"""remove_models and remove_server_bin on folders that the user may not change, or that are or hold
links: the report names the folder only once it is gone, counts only the bytes that went (a link
as itself, never its target), and gives the OS error that kept the rest, as shutil.rmtree meets it
on a tree of the same shape. Root removes anything, so the calls run as the user nobody in a child
interpreter."""

import json
import os
from dataclasses import dataclass

import pytest

from support.as_nobody import NOBODY, needs_root, run_as_nobody
from support.as_nobody import reachable  # noqa: F401 (fixture)

ROOT = 0
IMPORTS = "import json, os, shutil, vantrel_anpr.vantrel_anpr_mmc_local as local"


@dataclass
class Tree:
    # (path below the holding folder, owner, mode, what): what is None for a folder, the bytes of a
    # file, or for a link (mode None) the path below the holding folder that it leads to
    entries: list
    removed: bool  # the folder is gone
    freed: int  # bytes of the files that went; links that went add their own size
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
    "folder that is a link to a folder elsewhere": Tree(
        [("", NOBODY, 0o755, None), ("far", NOBODY, 0o755, None), ("far/m.gguf", NOBODY, 0o644, 12345),
         ("t", NOBODY, None, "far")],
        True, 0, ["far", "far/m.gguf"]),
    "folder that is a dangling link": Tree(
        [("", NOBODY, 0o755, None), ("t", NOBODY, None, "gone")],
        True, 0, []),
    "link inside to a file elsewhere": Tree(
        [("", NOBODY, 0o755, None), ("big", NOBODY, 0o644, 50000), ("t", NOBODY, 0o755, None),
         ("t/a.gguf", NOBODY, 0o644, 15011), ("t/l", NOBODY, None, "big")],
        True, 15011, ["big"]),
    "link inside to a folder elsewhere": Tree(
        [("", NOBODY, 0o755, None), ("far", NOBODY, 0o755, None), ("far/m.gguf", NOBODY, 0o644, 12345),
         ("t", NOBODY, 0o755, None), ("t/a.gguf", NOBODY, 0o644, 15011), ("t/l", NOBODY, None, "far")],
        True, 15011, ["far", "far/m.gguf"]),
}

REMOVALS = {"remove_models": "_MODEL_DIR", "remove_server_bin": "_BIN_DIR"}


def lay_out(tree, holder):
    for name, owner, mode, what in tree.entries:
        path = holder / name
        if what is None:
            path.mkdir(exist_ok=True)
        elif isinstance(what, str):
            os.symlink(holder / what, path)
        else:
            path.write_bytes(b"x" * what)
    for name, owner, mode, what in reversed(tree.entries):  # modes last: a folder of 0555 is filled first
        os.lchown(holder / name, owner, owner)
        if mode is not None:
            os.chmod(holder / name, mode)


def link_sizes(tree, holder):
    """The own size of each link of `tree`, as lstat gives it."""
    return {name: os.lstat(holder / name).st_size for name, _, _, what in tree.entries if isinstance(what, str)}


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
    links = link_sizes(tree, ours)
    done = run_as_nobody(f"""
met = []
if os.path.islink({twin_folder!r}):  # shutil.rmtree refuses a link: removing one removes the link
    os.unlink({twin_folder!r})
else:
    shutil.rmtree({twin_folder!r}, onerror=lambda call, path, info: met.append(
        [type(info[1]).__name__, info[1].errno, info[1].strerror, path]))
print(json.dumps([local.{removal}(), met[:1]]))
""", before=f"{IMPORTS}\nlocal.{REMOVALS[removal]} = {folder!r}")
    assert (done.returncode, done.stderr) == (0, "")
    report, met = json.loads(done.stdout)
    assert left_below(ours) == left_below(twin) == tree.left
    freed = tree.freed + sum(size for name, size in links.items() if not os.path.lexists(ours / name))
    expected = {"removed": [folder] if tree.removed else [], "freed_bytes": freed, "dir": folder}
    if met:
        kind, errno, strerror, path = met[0]
        assert kind == "PermissionError"
        expected["error"] = f"[Errno {errno}] {strerror}: '{path.replace(twin_folder, folder, 1)}'"
    assert report == expected

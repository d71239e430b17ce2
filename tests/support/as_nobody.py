"""Writing files as the unprivileged user nobody, in a child interpreter that imports what it needs
as root and then gives up root for good: what it does next is checked as for any user. (The
interpreter's own files may be out of nobody's reach, so nothing new is imported after that.)

WRITES is a table of files and links that nobody may or may not write, as opening them for
writing would allow, laid out by `lay_out`."""

import os
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

import pytest

from support.child_process import child_env

NOBODY = 65534  # the user nobody, and the group nogroup
OTHER_USER = 12345  # neither root nor nobody
TESTS = Path(__file__).resolve().parents[1]

needs_root = pytest.mark.skipif(os.geteuid() != 0,
                                reason="becoming nobody and giving links to other users take root")

# What the configuration writers load on first use.
IMPORTS = "import json, vantrel_anpr.vantrel_anpr_server_config, vantrel_anpr.vantrel_anpr_cli"


def become_nobody():
    """Gives up root for good: user nobody, group nogroup and no other group."""
    os.setgroups([])
    os.setresgid(NOBODY, NOBODY, NOBODY)
    os.setresuid(NOBODY, NOBODY, NOBODY)


def run_as_nobody(code, before=IMPORTS, **env):
    """Runs `before` as root, then `code` as nobody, in a child interpreter (working folder /,
    `env` added to this process's environment); returns the completed process, output as text."""
    script = f"{before}\nfrom support.as_nobody import become_nobody\nbecome_nobody()\n{code}"
    return subprocess.run([sys.executable, "-c", script], cwd="/", capture_output=True, text=True, timeout=120,
                          env=child_env(TESTS, PYTHONDONTWRITEBYTECODE="1", **env))


@pytest.fixture
def reachable():
    """An empty folder of root's that nobody can reach but not write (pytest's own temporary
    folders are closed to other users); removed afterwards."""
    path = Path(tempfile.mkdtemp(prefix="vt-reachable-"))
    os.chmod(path, 0o755)
    yield path
    shutil.rmtree(path)


def shared_folder(path):
    """Makes `path` a folder of root's that anyone may write and where each entry stays its
    owner's, as /tmp (sticky, mode 1777)."""
    path.mkdir(parents=True, exist_ok=True)
    os.chmod(path, 0o1777)
    return path


def link_of(owner, target, link):
    """A symbolic link at `link` to `target`, belonging to the user `owner`."""
    os.symlink(target, link)
    os.lchown(link, owner, owner)
    return link


@dataclass
class Write:
    file: tuple  # owner, group and mode of the file written
    link: int | None  # the owner of the link in the shared folder that leads to it; None: no link
    after: tuple | None  # owner, group and mode once written by nobody; None: refused


WRITES = {
    "group-writable file of root's": Write((0, NOBODY, 0o664), None, (0, NOBODY, 0o664)),  # written in place
    "read-only file of nobody's": Write((NOBODY, NOBODY, 0o400), None, None),
    "nobody's link": Write((NOBODY, NOBODY, 0o644), NOBODY, (NOBODY, NOBODY, 0o600)),
    "link of the folder's owner": Write((NOBODY, NOBODY, 0o644), 0, (NOBODY, NOBODY, 0o600)),
    "another user's link": Write((NOBODY, NOBODY, 0o644), OTHER_USER, None),
}


def lay_out(write, path, text):
    """Puts the file of `write` holding `text` at `path`, in a shared folder, or when it has a link
    there, in the folder "real" of nobody's beside that folder; returns the file's path."""
    shared_folder(path.parent)
    file = path
    if write.link is not None:
        real = path.parent.parent / "real"
        real.mkdir()
        os.chown(real, NOBODY, NOBODY)
        file = real / path.name
        link_of(write.link, file, path)
    file.write_text(text)
    os.chown(file, *write.file[:2])
    os.chmod(file, write.file[2])
    return file

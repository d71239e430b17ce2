import errno
import json
import math
import os
import random
import re
import stat
import subprocess
from dataclasses import dataclass

import pytest
import yaml

from support import hostile_values
from support.as_nobody import NOBODY, WRITES, lay_out, link_of, needs_root, run_as_nobody, shared_folder
from support.as_nobody import reachable  # noqa: F401 (fixture)
from support.owned_files import OTHER_OWNER, foreign_file, owner_and_mode


@pytest.fixture
def folder(tmp_path):
    """An empty folder of its own."""
    path = tmp_path / "out"
    path.mkdir()
    return path


def test_save_creates_folders_and_reads_back(cfg, tmp_path):
    path = tmp_path / "a" / "b" / "server_config.yaml"
    record = cfg.get_default_config()
    assert cfg.save_config(record, str(path)) == str(path)
    text = path.read_text()
    assert "{" not in text.replace("{}", "") and "[" not in text.replace("[]", "")  # block style
    assert text.index("server:") < text.index("models:") < text.index("logging:")
    assert json.dumps(cfg.load_config(path)) == json.dumps(record)


def test_save_is_private_and_atomic(cfg, tmp_path):
    folder = tmp_path / "conf"
    folder.mkdir()
    path = folder / "server_config.yaml"
    path.write_text("old: 1\n")
    os.chmod(path, 0o644)
    cfg.save_config({"mmc": {"api_secret": "s3cret"}}, path)
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert [p.name for p in folder.iterdir()] == ["server_config.yaml"]  # no temporary left behind
    assert "old" not in path.read_text()


def test_save_without_path_writes_the_default_file(cfg, home):
    written = cfg.save_config(cfg.get_default_config())
    assert str(written) == str(home / ".vantrel" / "server_config.yaml")
    assert written.exists()


def test_save_reports_failures(cfg, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    with pytest.raises(OSError):
        cfg.save_config({}, blocker / "server_config.yaml")


TRICKY = {
    "texts": {
        "yes": "yes", "Off": "Off", "null": "null", "tilde": "~", "empty": "", "int": "8000", "hex": "0x1F",
        "octal": "017", "exp": "1e3", "float": "3.0", "inf": ".inf", "sexagesimal": "1:30", "date": "2024-01-02",
        "y": "y", "dash": "- item", "colon": "a: b", "hash": "#x", "lead": " lead", "trail": "trail ",
        "lines": "two\nlines", "unicode": "서울 Škoda", "quote": "'q\"", "at": "@at", "tab": "a\tb",
        "backslash": "C:\\path", "cr": "\r", "cr_end": "x\r", "merge": "<<",
        # texts that the resolver takes for numbers although they convert to none
        "hex_": "0x_", "bin_": "0b_", "oct_": "0_", "hex__": "-0x__",
    },
    "numbers": [0, -5, 2**40, 1.0, 0.1, 1e16, 1.5e-07, -0.0, float("inf"), float("-inf"),
                -2**63, 2**63 - 1, 2**63, 2**64, 2**70, -2**70, 10**50],
    "flags": [True, False, None],
    "empties": {"map": {}, "list": []},
    "nested": [{"b": 1, "a": [1, [2, 3]]}, "x"],
    "8000": "a key that looks like a number",
    "true": "a key that looks like a boolean",
    "<<": "a key that looks like the merge key",
}


def test_tricky_scalars_round_trip_with_types_and_order(cfg, tmp_path):
    path = tmp_path / "tricky.yaml"
    cfg.save_config(TRICKY, path)
    back = cfg.load_config(path)
    for key, value in TRICKY.items():
        assert json.dumps(back[key]) == json.dumps(value), key
    numbers = back["numbers"]
    assert numbers[10:] == TRICKY["numbers"][10:]
    assert [type(v) for v in numbers] == [type(v) for v in TRICKY["numbers"]]
    assert math.copysign(1, numbers[7]) == -1
    assert [type(v) for v in back["flags"]] == [bool, bool, type(None)]


def test_save_default_config_keeps_an_existing_file(cfg, config_file):
    config_file.write_text("server:\n  port: 1\n")
    assert cfg.save_default_config() == config_file
    assert config_file.read_text() == "server:\n  port: 1\n"


def test_save_default_config_writes_the_defaults(cfg, home):
    path = cfg.save_default_config()
    assert json.dumps(cfg.load_config(path)) == json.dumps(cfg.get_default_config())


def test_files_read_and_written_as_pythons_yaml_module_does(cfg, tmp_path):
    ours = tmp_path / "ours.yaml"
    cfg.save_config(TRICKY, ours)
    assert json.dumps(yaml.safe_load(ours.read_text())) == json.dumps(TRICKY)
    theirs = tmp_path / "theirs.yaml"
    theirs.write_text(yaml.safe_dump(TRICKY, sort_keys=False))
    back = cfg.load_config(theirs)
    assert json.dumps({key: back[key] for key in TRICKY}) == json.dumps(TRICKY)


@pytest.mark.parametrize("make", [hostile_values.circular_dict, hostile_values.circular_list,
                                  lambda: hostile_values.nested_lists(1_000_000)],
                         ids=["circular dict", "circular list", "nested 1,000,000 deep"])
def test_values_that_json_dumps_refuses_write_nothing(cfg, folder, make):
    record = {"server": {"host": make()}}
    error, message = hostile_values.json_dumps_error(record)
    with pytest.raises(error, match=f"^{message}$"):
        cfg.save_config(record, folder / "server_config.yaml")
    assert list(folder.iterdir()) == []


def test_a_text_that_is_not_utf8_is_refused(cfg, folder):
    with pytest.raises(ValueError, match="not valid UTF-8"):
        cfg.save_config({"server": {"host": "\udcff"}}, folder / "server_config.yaml")
    assert list(folder.iterdir()) == []


def test_paths_with_a_nul_character_are_refused(cfg, folder, monkeypatch):
    monkeypatch.chdir(folder)
    for path in ("x.yaml\0.evil", folder / "x.yaml\0.evil", b"x.yaml\0.evil"):
        with pytest.raises(ValueError, match="^embedded null byte$"):
            cfg.save_config({}, path)
        with pytest.raises(ValueError, match="^embedded null byte$"):
            cfg.load_config(path)
    assert list(folder.iterdir()) == []


def _random_texts(count):
    """Texts of every kind of character a str can hold but surrogates and Unicode noncharacters."""
    rng = random.Random(5)
    pools = ["abc xyz:#-'\"{}[],&*!|>%@`?\\/", "\t\n\r\x00\x01\x1f\x7f\x80\x85\x9f\xa0",
             "éü€\u2028\u2029\ufeff\ud7ff\ue000\ufffd", "\U0001f697\U00010000\U0010fffd", "0123456789.e+_x"]

    def char():
        pool = rng.choice(pools)
        return pool[rng.randrange(len(pool))]

    return ["".join(char() for _ in range(rng.randint(0, 12))) for _ in range(count)]


def test_texts_of_any_characters_read_back_unchanged(cfg, folder):
    texts = _random_texts(400)
    record = {"values": texts, "keys": {text: n for n, text in enumerate(texts)}}
    path = folder / "server_config.yaml"
    cfg.save_config(record, path)
    back = cfg.load_config(path)
    assert back["values"] == texts and back["keys"] == record["keys"]
    assert yaml.safe_load(path.read_text()) == record


@pytest.mark.parametrize("text", ["\ufdd0", "a\ufffe", "x: \uffff", "\U0010ffff"])
def test_unicode_noncharacters_are_refused_rather_than_changed(cfg, folder, text):
    with pytest.raises(ValueError, match="noncharacter"):
        cfg.save_config({"v": text}, folder / "server_config.yaml")
    assert list(folder.iterdir()) == []


@pytest.mark.parametrize("mode, kept", [(0o400, 0o400), (0o600, 0o600), (0o640, 0o600), (0o644, 0o600)],
                         ids=["0400", "0600", "0640", "0644"])
def test_save_keeps_the_owner_and_never_loosens_the_mode(cfg, folder, mode, kept):
    path = foreign_file(folder / "server_config.yaml", "old: 1\n", mode)
    cfg.save_config({"server": {"port": 1}}, path)
    assert owner_and_mode(path) == (*OTHER_OWNER, kept)
    assert yaml.safe_load(path.read_text()) == {"server": {"port": 1}}
    assert [p.name for p in folder.iterdir()] == ["server_config.yaml"]


@pytest.mark.parametrize("link_text", ["../real/server_config.yaml", "{real}/server_config.yaml"],
                         ids=["relative", "absolute"])
def test_save_through_a_link_writes_its_target_and_keeps_the_link(cfg, tmp_path, folder, link_text):
    real = tmp_path / "real"
    target = foreign_file(real / "server_config.yaml", "old: 1\n", 0o400)
    link = folder / "server_config.yaml"
    os.symlink(link_text.format(real=real), link)
    assert cfg.save_config({"server": {"port": 2}}, link) == link
    assert link.is_symlink() and os.readlink(link) == link_text.format(real=real)
    assert yaml.safe_load(target.read_text()) == {"server": {"port": 2}}
    assert owner_and_mode(target) == (*OTHER_OWNER, 0o400)
    assert [p.name for p in real.iterdir()] == ["server_config.yaml"]


def test_save_through_a_dangling_link_makes_its_target(cfg, tmp_path, folder):
    link = folder / "server_config.yaml"
    os.symlink("../real/server_config.yaml", link)
    with pytest.raises(OSError, match=r"^\[Errno 2\] No such file or directory: "):
        cfg.save_config({}, link)  # the target's folder is not made
    assert link.is_symlink() and not (tmp_path / "real").exists()
    (tmp_path / "real").mkdir()
    cfg.save_config({"server": {"port": 3}}, link)
    assert link.is_symlink()
    target = tmp_path / "real" / "server_config.yaml"
    assert yaml.safe_load(target.read_text()) == {"server": {"port": 3}}
    assert stat.S_IMODE(target.stat().st_mode) == 0o600


@needs_root
@pytest.mark.parametrize("exists", [True, False], ids=["file", "dangling link"])
def test_another_users_link_in_a_shared_folder_is_not_followed(cfg, tmp_path, exists):
    shared = shared_folder(tmp_path / "tmp")
    target = tmp_path / "etc" / "root.yaml"
    target.parent.mkdir()
    if exists:
        target.write_text("root: only\n")
        os.chmod(target, 0o644)
    link = link_of(NOBODY, target, shared / "server_config.yaml")
    with pytest.raises(OSError, match=f"^\\[Errno 13\\] Permission denied: '{re.escape(str(link))}'$"):
        cfg.save_config({"server": {"port": 1}}, link)
    assert [p.name for p in target.parent.iterdir()] == (["root.yaml"] if exists else [])
    if exists:
        assert target.read_text() == "root: only\n" and owner_and_mode(target) == (0, 0, 0o644)


@needs_root
@pytest.mark.parametrize("name", WRITES)
def test_nobody_saves_what_opening_for_writing_allows(reachable, name):
    write = WRITES[name]
    path = reachable / "shared" / "server_config.yaml"
    file = lay_out(write, path, "old: 1\n")
    done = run_as_nobody(f"""
try:
    vantrel_anpr.vantrel_anpr_server_config.save_config({{"server": {{"port": 1}}}}, {str(path)!r})
except OSError as error:
    print(error)
""")
    assert (done.returncode, done.stderr) == (0, "")
    if write.after is None:
        assert done.stdout == f"[Errno 13] Permission denied: '{path}'\n"
        assert file.read_text() == "old: 1\n" and owner_and_mode(file) == write.file
    else:
        assert done.stdout == ""
        assert yaml.safe_load(file.read_text()) == {"server": {"port": 1}} and owner_and_mode(file) == write.after
    assert [p.name for p in file.parent.iterdir()] == ["server_config.yaml"]


def mount(disk, *arguments):
    """Mounts a file system on the folder `disk` (made here) with mount's `arguments` until the
    block ends; skips the test where this machine does not let it be mounted."""
    disk.mkdir()
    mounted = subprocess.run(["mount", *arguments, str(disk)], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount here: {mounted.stderr.strip()}")
    return disk


@pytest.fixture
def full_disk(reachable):
    """A tmpfs of 1 MiB (root's, mode 0755) in a folder that nobody can reach, so that nobody writes
    its files in place; unmounted afterwards. Skips where mounting is not permitted."""
    disk = mount(reachable / "disk", "-t", "tmpfs", "-o", "size=1m,mode=0755", "tmpfs")
    yield disk
    subprocess.run(["umount", "--lazy", str(disk)], check=True)


def loop_disk(reachable, kind, size, *mkfs):
    """Makes a `kind` file system of `size` bytes (mkfs.`kind` with the options `mkfs`) in an image
    file and mounts it from there as full_disk is, yielding its folder; unmounted afterwards. Skips
    where loop devices or that mkfs are not to be had."""
    image = reachable / "disk.img"
    with open(image, "wb") as file:
        file.truncate(size)
    try:
        made = subprocess.run([f"mkfs.{kind}", *mkfs, str(image)], capture_output=True, text=True)
    except FileNotFoundError:
        pytest.skip(f"no mkfs.{kind} here")
    if made.returncode != 0:
        pytest.skip(f"cannot make a {kind} file system here: {made.stderr.strip()}")
    disk = mount(reachable / kind, "-o", "loop", str(image))
    yield disk
    subprocess.run(["umount", str(disk)], check=True)


@pytest.fixture(params=["ext2", "ext3"])
def ext_disk(request, reachable):
    """An ext2 or ext3 file system of 4 MiB with 1 KiB blocks, which reserves no space ahead of
    writes (no fallocate where blocks are mapped through indirect blocks), mounted from an image
    file as full_disk is; skips where loop devices or mkfs are not to be had."""
    yield from loop_disk(reachable, request.param, 4 << 20, "-q", "-F", "-b", "1024")


# The file systems that room_disk makes: mkfs kind, size and options of those made in an image
# file, or the pages of a tmpfs. ext4 reserves the room of a write ahead (fallocate), with 1 KiB
# blocks or, as mkfs makes it by default, 4 KiB ones; btrfs writes every change to new blocks
# (128 MiB: room for data apart from its own records, so that the free room it reports is the room
# left for data); tmpfs tells its holes with SEEK_HOLE/SEEK_DATA alone, a page at a time.
ROOM_DISKS = {"ext4": ("ext4", 4 << 20, "-q", "-F", "-b", "1024"),
              "ext4 4k": ("ext4", 16 << 20, "-q", "-F", "-b", "4096"),
              "btrfs": ("btrfs", 128 << 20, "-q", "-f"),
              "tmpfs": ("tmpfs", 16)}


@pytest.fixture
def room_disk(request, reachable):
    """A file system named in ROOM_DISKS, mounted as full_disk is (from an image file but tmpfs)."""
    kind, size, *mkfs = ROOM_DISKS[request.param]
    if kind != "tmpfs":
        yield from loop_disk(reachable, kind, size, *mkfs)
        return
    disk = mount(reachable / kind, "-t", "tmpfs", "-o", f"nr_blocks={size},mode=0755", "tmpfs")
    yield disk
    subprocess.run(["umount", str(disk)], check=True)


def settle(disk):
    """Writes out what the file system `disk` holds in memory, so that the room it reports counts
    every block taken or given back (btrfs frees blocks when it writes out its changes)."""
    subprocess.run(["sync", "--file-system", str(disk)], check=True)


def fill(path):
    """Writes the file `path` until its file system has no block left."""
    with open(path, "wb", buffering=0) as filler, pytest.raises(OSError) as full:
        while True:
            filler.write(b"f" * 4096)
    assert full.value.errno == errno.ENOSPC


@needs_root
def test_nobody_saving_in_place_on_a_full_disk_leaves_the_file_as_it_was(cfg, full_disk):
    path = full_disk / "server_config.yaml"
    old = cfg.get_default_config()
    old["mmc"]["backend"] = "local"
    cfg.save_config(old, str(path))
    os.chmod(path, 0o666)  # root's, writable by all, in root's folder: written in place
    before = path.read_bytes()
    fill(full_disk / "filler")
    done = run_as_nobody(f"""
config = vantrel_anpr.vantrel_anpr_server_config.load_config({str(path)!r})
config["notes"] = "a text longer than the room left " * 4000
try:
    vantrel_anpr.vantrel_anpr_server_config.save_config(config, {str(path)!r})
except OSError as error:
    print(error)
""")
    assert (done.returncode, done.stderr, done.stdout) == (0, "", f"[Errno 28] No space left on device: '{path}'\n")
    assert path.read_bytes() == before
    assert cfg.load_config(str(path))["mmc"]["backend"] == "local"
    assert sorted(p.name for p in full_disk.iterdir()) == ["filler", "server_config.yaml"]


@needs_root
def test_nobody_saving_in_place_where_no_space_can_be_reserved_still_writes(cfg, ext_disk):
    path = ext_disk / "server_config.yaml"
    cfg.save_config({"notes": "an old text longer than a block " * 400}, str(path))
    os.chmod(path, 0o666)  # root's, writable by all, in root's folder: written in place
    for notes in ("a new text longer than the old one " * 600, "short"):
        done = run_as_nobody(f"""
vantrel_anpr.vantrel_anpr_server_config.save_config({{"notes": {notes!r}}}, {str(path)!r})
""")
        assert (done.returncode, done.stderr, done.stdout) == (0, "", "")
        assert cfg.load_config(str(path))["notes"] == notes



def leave_room(disk, filler, room):
    """Cuts the file `filler`, which filled the file system `disk`, until nobody (who may not use
    the blocks kept for root) has at least `room` bytes to write. Where that freed a block or more
    beyond (btrfs frees whole extents), writes blocks to `filler` again, each written out on its
    own, as long as `room` stays free."""
    settle(disk)
    while (space := os.statvfs(disk)).f_bavail * space.f_frsize < room:
        os.truncate(filler, filler.stat().st_size - space.f_frsize)
        settle(disk)
    with open(filler, "ab") as file:
        while (space := os.statvfs(disk)).f_bavail * space.f_frsize >= room + space.f_frsize:
            size = file.tell()
            file.write(b"f" * space.f_frsize)
            file.flush()
            os.fsync(file.fileno())
            settle(disk)
            if (now := os.statvfs(disk)).f_bavail * now.f_frsize < room:
                file.truncate(size)  # the block took more than itself (an indirect block too)
                settle(disk)
                break


def room_of(disk, path):
    """The free blocks of the file system `disk`, those left to others than root, and the blocks of
    its file `path`, once written out."""
    settle(disk)
    space = os.statvfs(disk)
    return space.f_bfree, space.f_bavail, path.stat().st_blocks


@dataclass(frozen=True)
class Sparse:
    """An old file of `size` bytes that is all hole but for `written` bytes (1 KiB: a block of
    ext2's) at each of the offsets `data`."""
    size: int
    data: tuple = ()
    written: int = 1024

    def lay_out(self, path):
        with open(path, "wb") as file:
            for offset in self.data:
                file.seek(offset)
                file.write(b"d" * self.written)
            file.truncate(self.size)


# A file of 40 KiB with data in its first and last block only: the indirect block that maps its
# blocks past the twelfth is there, so writing over its 38 holes takes a block each, and a new
# text of 60,028 bytes takes 19 blocks more past the old end.
HOLES_AT_BOTH_ENDS = Sparse(40 << 10, (0, 39 << 10))
HOLES_AT_BOTH_ENDS_NEED = (38 + 19) << 10

# Saving in place on a filled ext2 or ext3 file system: (room left to nobody, length of the old
# notes or the Sparse old file, length of the new notes, whether it is saved).
EXT_SAVES = {
    "longer, no room left": (0, 20_000, 60_000, False),
    "longer, less room left than the new tail": (16 << 10, 20_000, 60_000, False),
    "longer, room left for the new tail": (64 << 10, 20_000, 60_000, True),
    "equal length, no room left": (0, 20_000, 20_000, True),
    "shorter, no room left": (0, 20_000, 5_000, True),
    "shorter, over a hole, less room left than the hole takes": (8 << 10, Sparse(64 << 10), 12_000, False),
    **{f"longer, over holes, {kib} KiB left": (kib << 10, HOLES_AT_BOTH_ENDS, 60_020,
                                              kib << 10 >= HOLES_AT_BOTH_ENDS_NEED)
       for kib in range(54, 60)},
}


@needs_root
@pytest.mark.parametrize("case", EXT_SAVES)
def test_nobody_saving_in_place_without_reservations_writes_all_or_nothing(cfg, ext_disk, case):
    room, old, new_length, saved = EXT_SAVES[case]
    path = filled_with_file(cfg, ext_disk, old, room)
    save_in_place_as_nobody(path, new_length, lambda: saved)
    assert sorted(p.name for p in ext_disk.iterdir()) == ["filler", "lost+found", "server_config.yaml"]


def filled_with_file(cfg, disk, old, room):
    """The config file of the filled `disk`, laid out as `old` (the length of its notes, or a
    Sparse layout), root's and writable by all in root's folder (so saved in place), with `room`
    left to other users."""
    path = disk / "server_config.yaml"
    if isinstance(old, Sparse):
        old.lay_out(path)
    else:
        cfg.save_config({"notes": "o" * old}, str(path))
    os.chmod(path, 0o666)
    fill(disk / "filler")
    leave_room(disk, disk / "filler", room)
    return path


def save_in_place_as_nobody(path, new_length, saved):
    """Saves notes of `new_length` over `path` as nobody: the new text when saved() says that the
    save fits, else ENOSPC with the file's bytes and its file system's room as they were."""
    before, room_before = path.read_bytes(), room_of(path.parent, path)
    fits = saved()
    done = run_as_nobody(f"""
try:
    vantrel_anpr.vantrel_anpr_server_config.save_config({{"notes": "n" * {new_length}}}, {str(path)!r})
except OSError as error:
    print(error)
""")
    if fits:
        assert (done.returncode, done.stderr, done.stdout) == (0, "", "")
        assert path.read_bytes() == f"notes: {'n' * new_length}\n".encode()
    else:
        assert (done.returncode, done.stderr, done.stdout) == (0, "", f"[Errno 28] No space left on device: '{path}'\n")
        assert path.read_bytes() == before
        assert room_of(path.parent, path) == room_before


# A file of 10,000 bytes holding 100 bytes of data at its start: its first 4 KiB block is there,
# the rest is hole.
HOLES_PAST_THE_HEAD = Sparse(10_000, (0,), 100)

# In-place saves on a filled file system: (file system, room left to nobody, length of the old
# notes or the Sparse old file, length of the new notes, the room that the save needs). ext4 (1 KiB
# blocks) needs the blocks that the new text takes where the old file has none: 58 past the old end
# for 100,000 bytes of notes over 40,000, or 38 holes and 19 blocks past the end for 60,020 bytes over
# HOLES_AT_BOTH_ENDS. btrfs (4 KiB blocks) writes every block of the new text anew, even over old
# bytes, so 20,000 bytes of notes need 20 KiB and 60,000 need 60 KiB. Over HOLES_PAST_THE_HEAD, a
# text of 4,000 bytes (3,992 of notes) lies in the first block, which ext4 (4 KiB blocks) has and
# btrfs writes anew; one of 6,000 bytes also takes a hole's block (ext4 4 KiB, a tmpfs page). On a
# full tmpfs a text that stays within the file's last page takes no room, however much of that
# page the old text used.
ROOM_SAVES = {
    **{f"ext4, longer, {kib} KiB left": ("ext4", kib << 10, 40_000, 100_000, 58 << 10) for kib in (0, 16, 32, 56, 60)},
    **{f"ext4, longer, over holes, {kib} KiB left": ("ext4", kib << 10, HOLES_AT_BOTH_ENDS, 60_020, 57 << 10)
       for kib in (0, 32, 54, 56, 60)},
    **{f"btrfs, shorter, {kib} KiB left": ("btrfs", kib << 10, 40_000, 20_000, 20 << 10) for kib in (0, 8, 16, 32)},
    **{f"btrfs, longer, {kib} KiB left": ("btrfs", kib << 10, 40_000, 60_000, 60 << 10) for kib in (0, 32, 48, 64)},
    **{f"{disk}, shorter, over holes past it, {kib} KiB left": (disk, kib << 10, HOLES_PAST_THE_HEAD, 3_992, need)
       for disk, need in (("ext4 4k", 0), ("btrfs", 4 << 10)) for kib in (0, 4)},
    **{f"ext4 4k, shorter, over a hole, {kib} KiB left": ("ext4 4k", kib << 10, HOLES_PAST_THE_HEAD, 5_992, 4 << 10)
       for kib in (0, 4)},
    "tmpfs, 2 bytes longer within the last page": ("tmpfs", 0, 712, 714, 0),
    "tmpfs, of equal length": ("tmpfs", 0, 712, 712, 0),
    "tmpfs, shorter": ("tmpfs", 0, 712, 100, 0),
    "tmpfs, 2 bytes longer to the end of the last page": ("tmpfs", 0, 4_086, 4_088, 0),
    "tmpfs, a byte longer into a new page": ("tmpfs", 0, 4_088, 4_089, 4 << 10),
    **{f"tmpfs, shorter, over holes past it, {kib} KiB left": ("tmpfs", kib << 10, HOLES_PAST_THE_HEAD, 3_992, 0)
       for kib in (0, 4)},
    **{f"tmpfs, shorter, over a hole, {kib} KiB left": ("tmpfs", kib << 10, HOLES_PAST_THE_HEAD, 5_992, 4 << 10)
       for kib in (0, 4)},
}


@needs_root
@pytest.mark.parametrize("room_disk, case", [(ROOM_SAVES[case][0], case) for case in ROOM_SAVES],
                         ids=list(ROOM_SAVES), indirect=["room_disk"])
def test_nobody_saving_in_place_gives_back_the_room_of_a_failed_save(cfg, room_disk, case):
    _, room, old, new_length, needed = ROOM_SAVES[case]
    path = filled_with_file(cfg, room_disk, old, room)
    def fits():
        space = os.statvfs(room_disk)
        return space.f_bavail * space.f_frsize >= needed
    save_in_place_as_nobody(path, new_length, fits)

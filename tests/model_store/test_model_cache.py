import contextlib
import email.utils
import fcntl
import os
import socket
import threading
import _thread

import pytest


NAME = "v16/vantrel_anpr_d_v16_640p_fp32.dat"
PATH = "/" + NAME
T1 = 1_700_000_000
T2 = T1 + 3600
MB = 1048576


def http_date(t):
    return email.utils.formatdate(t, usegmt=True)


def fetch(store):
    return store.download_anpr_detector_v16_model("640p_fp32")


def leftovers(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith("."))


@contextlib.contextmanager
def interrupted_after(seconds):
    """Interrupts the main thread after `seconds`, as Ctrl-C does; the block must end in KeyboardInterrupt."""
    timer = threading.Timer(seconds, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            yield
    finally:
        timer.cancel()


def test_first_fetch_downloads_with_progress_bar_and_stamp(store, server, cache, capsys, download_lines, verbose):
    content = os.urandom(20000)
    server.put(NAME, content, last_modified=T1)

    path = fetch(store)

    assert path == str(cache / NAME)
    assert open(path, "rb").read() == content
    assert (cache / (NAME + ".last_modified")).read_text() == http_date(T1)
    assert server.requests == [("HEAD", PATH), ("GET", PATH)]
    out = capsys.readouterr().out
    assert f"\r{NAME}: 0.0/0.0 MB (100%)\n" in out
    lines = download_lines(out)
    assert lines[:6] == [
        "Processing: " + NAME,
        "File not cached locally",
        "File not found locally, must download",
        "Server file: 0.0 MB",
        "Downloading from server...",
        lines[5],
    ]
    assert lines[5].startswith("✓ Download complete: 0.0 MB in ") and lines[5].endswith(" seconds")
    assert lines[6].startswith("Speed: ") and lines[6].endswith(" MB/s")
    assert leftovers(cache / "v16") == []


def test_second_fetch_makes_one_head_and_no_get(store, server, download_lines, verbose):
    server.put(NAME, b"model", last_modified=T1)
    first = fetch(store)
    server.clear_requests()
    download_lines()

    assert fetch(store) == first
    assert server.requests == [("HEAD", PATH)]
    lines = download_lines()
    assert lines[0:3] == ["Processing: " + NAME, f"Found cached file: {NAME} (0.0 MB)", "Checking server for updates..."]
    assert lines[3].startswith("Server check took ") and lines[3].endswith(" seconds")
    assert lines[4:] == [
        f"Server: size=0.0 MB, last-modified={http_date(T1)[:20]}...",
        f"Local: last-modified={http_date(T1)[:20]}...",
        "✓ File is up to date, using cached version",
    ]


def test_changed_last_modified_downloads_again(store, server, cache, download_lines, verbose):
    server.put(NAME, b"old model", last_modified=T1)
    fetch(store)
    server.put(NAME, b"new model!", last_modified=T2)
    server.clear_requests()

    path = fetch(store)

    assert open(path, "rb").read() == b"new model!"
    assert (cache / (NAME + ".last_modified")).read_text() == http_date(T2)
    assert server.requests == [("HEAD", PATH), ("GET", PATH)]
    assert "⚠ Server has newer version, will download" in download_lines()


def test_offline_uses_the_cached_copy(store, server, download_lines, verbose):
    server.put(NAME, b"model", last_modified=T1)
    path = fetch(store)
    server.set_mode("offline")
    download_lines()

    assert fetch(store) == path
    lines = download_lines()
    assert lines[-2:] == ["Server unreachable: Connection failed: Couldn't connect to server", "✓ Using cached file (offline mode)"]


def test_offline_without_cache_fails_without_creating_the_sub_folder(store, server, cache, download_lines, verbose):
    server.set_mode("offline")
    with pytest.raises(ValueError, match=r"^Download failed \(dadmv16\)$"):
        fetch(store)
    assert download_lines()[-1] == "Can't reach server: Connection failed: Couldn't connect to server"
    assert not (cache / "v16").exists()


@pytest.mark.parametrize("mode", ["not_found", "head_refused"])
def test_refused_head_without_cache_gets_nothing(store, server, download_lines, verbose, mode):
    server.put(NAME, b"model")
    server.set_mode(mode)
    with pytest.raises(ValueError):
        fetch(store)
    assert [m for m, _ in server.requests] == ["HEAD"]
    assert download_lines()[-1].startswith("Can't reach server: HTTP error 40")


def test_broken_transfer_keeps_the_old_copy_and_stamp(store, server, cache, download_lines, verbose):
    server.put(NAME, b"A" * 30000, last_modified=T1)
    path = fetch(store)
    server.put(NAME, b"B" * 40000, last_modified=T2)
    server.set_mode("cut")
    download_lines()

    assert fetch(store) == path

    assert open(path, "rb").read() == b"A" * 30000
    assert (cache / (NAME + ".last_modified")).read_text() == http_date(T1)
    assert leftovers(cache / "v16") == []
    lines = download_lines()
    assert lines[-2:] == ["Download error: Transfer broken off: received 20000 bytes of 40000", "Using cached file instead"]


def test_broken_first_transfer_leaves_nothing(store, server, cache, download_lines, verbose):
    server.put(NAME, b"B" * 40000)
    server.set_mode("cut")
    with pytest.raises(ValueError, match=r"^Download failed \(dadmv16\)$"):
        fetch(store)
    assert sorted(p.name for p in (cache / "v16").iterdir()) == []
    assert download_lines()[-1] == "Download error: Transfer broken off: received 20000 bytes of 40000"


def test_interrupt_during_download_removes_the_partial_file(store, server, cache, ctrl_c_reaches_python):
    server.put(NAME, b"A" * 1000, last_modified=T1)
    path = fetch(store)
    server.put(NAME, b"B" * 400000, last_modified=T2)
    server.set_mode("slow", rate=100000)
    with interrupted_after(0.5):
        fetch(store)
    assert open(path, "rb").read() == b"A" * 1000
    assert leftovers(cache / "v16") == []


@pytest.mark.parametrize("cached", [False, True], ids=["first-fetch-head", "update-check-head"])
def test_interrupt_while_waiting_for_the_head_reply_passes_through(store, home, cache, monkeypatch, cached, ctrl_c_reaches_python):
    silent = socket.socket()  # accepts connections (kernel backlog) and never answers
    silent.bind(("127.0.0.1", 0))
    silent.listen(4)
    monkeypatch.setenv("VANTREL_MODEL_SERVER_URL", f"http://127.0.0.1:{silent.getsockname()[1]}/")
    if cached:
        seed_cache(cache, b"cached", http_date(T1))
    try:
        with interrupted_after(0.5):
            fetch(store)
    finally:
        silent.close()


def seed_cache(cache, content, stamp=None):
    file = cache / NAME
    file.parent.mkdir(parents=True, exist_ok=True)
    file.write_bytes(content)
    if stamp is not None:
        (cache / (NAME + ".last_modified")).write_text(stamp)
    return file


# Cached file, update check: stamp, served content and headers -> lines after "Server: size=", outcome.
@pytest.mark.parametrize(
    ("stamp", "served", "headers", "expected_lines", "downloads", "stamp_after"),
    [
        pytest.param(
            f"  {http_date(T2)}\n", b"x" * 2 * MB, {},
            [f"Local: last-modified={http_date(T2)[:20]}...", "✓ File is up to date, using cached version"],
            False, f"  {http_date(T2)}\n", id="stamp-equal-size-differs",
        ),
        pytest.param(
            http_date(T1), b"new", {},
            [f"Local: last-modified={http_date(T1)[:20]}...", "⚠ Server has newer version, will download"],
            True, http_date(T2), id="stamp-differs",
        ),
        pytest.param(
            http_date(T1), b"new", {"send_last_modified": False},
            [f"Local: last-modified={http_date(T1)[:20]}...", "⚠ Server has newer version, will download"],
            True, http_date(T1), id="server-stops-sending-last-modified",
        ),
        pytest.param(
            None, b"cached", {},
            ["No timestamp file, comparing sizes...", "✓ Size matches (0.0 MB), assuming up to date"],
            False, http_date(T2), id="no-stamp-size-matches",
        ),
        pytest.param(
            None, b"cached", {"send_last_modified": False},
            ["No timestamp file, comparing sizes...", "✓ Size matches (0.0 MB), assuming up to date"],
            False, None, id="no-stamp-size-matches-no-last-modified",
        ),
        pytest.param(
            None, b"x" * 3 * MB, {},
            ["No timestamp file, comparing sizes...", "⚠ Size mismatch (local: 0.0 MB, server: 3.0 MB)"],
            True, http_date(T2), id="no-stamp-size-differs",
        ),
        pytest.param(
            None, b"cached", {"send_content_length": False},
            ["No timestamp file, comparing sizes...", "⚠ Size mismatch (local: 0.0 MB, server: 0.0 MB)"],
            True, http_date(T2), id="no-stamp-no-content-length",
        ),
    ],
)
def test_update_check_decision_table(store, server, cache, download_lines, verbose,
                                     stamp, served, headers, expected_lines, downloads, stamp_after):
    file = seed_cache(cache, b"cached", stamp)
    server.put(NAME, served, last_modified=T2)
    for name, value in headers.items():
        setattr(server, name, value)

    assert fetch(store) == str(file)

    lines = download_lines()
    server_line = next(i for i, line in enumerate(lines) if line.startswith("Server: size="))
    assert lines[server_line + 1 : server_line + 3] == expected_lines
    assert [m for m, _ in server.requests] == (["HEAD", "GET"] if downloads else ["HEAD"])
    assert file.read_bytes() == (served if downloads else b"cached")
    stamp_file = cache / (NAME + ".last_modified")
    assert (stamp_file.read_text() if stamp_file.exists() else None) == stamp_after


def test_empty_cached_file_is_fetched_anew(store, server, cache, download_lines, verbose):
    seed_cache(cache, b"", http_date(T2))
    server.put(NAME, b"model", last_modified=T2)
    assert open(fetch(store), "rb").read() == b"model"
    lines = download_lines()
    assert lines[1:3] == ["Cached file is empty, will redownload", "File not found locally, must download"]


def test_sizes_of_several_gibibytes_are_compared(store, server, cache, download_lines, verbose):
    size = 3 * 1024 * MB
    with open(seed_cache(cache, b""), "r+b") as f:
        f.truncate(size)
    served = server.put(NAME, b"")
    with open(served, "r+b") as f:
        f.truncate(size)
    os.utime(served, (T2, T2))

    fetch(store)

    lines = download_lines()
    assert f"Found cached file: {NAME} (3072.0 MB)" in lines
    assert "✓ Size matches (3072.0 MB), assuming up to date" in lines
    assert [m for m, _ in server.requests] == ["HEAD"]


def test_whole_megabytes_in_cache_lines_real_megabytes_when_complete(store, server, download_lines, verbose):
    server.put(NAME, b"z" * int(5.5 * MB), last_modified=T1)
    fetch(store)
    lines = download_lines()
    assert "Server file: 5.0 MB" in lines
    assert any(line.startswith("✓ Download complete: 5.5 MB in ") for line in lines)


@pytest.mark.parametrize(("value", "requests"), [("1", []), ("-1", []), ("true", ["HEAD"]), ("yes", ["HEAD"]), ("", ["HEAD"])])
def test_skip_update_flag(store, server, monkeypatch, value, requests):
    server.put(NAME, b"model", last_modified=T1)
    fetch(store)
    server.clear_requests()
    monkeypatch.setenv("VANTREL_ANPR_SKIP_UPDATE", value)
    fetch(store)
    assert [m for m, _ in server.requests] == requests


def test_skip_update_flag_does_not_stop_a_first_download(store, server, monkeypatch):
    monkeypatch.setenv("VANTREL_ANPR_SKIP_UPDATE", "1")
    server.put(NAME, b"model")
    assert open(fetch(store), "rb").read() == b"model"


@pytest.mark.parametrize(("value", "shows_lines"), [(None, False), ("abc", False), ("", False), ("0", False), ("2", True)])
def test_verbosity_switches_lines_but_never_the_progress_bar(store, server, capsys, download_lines, monkeypatch, value, shows_lines):
    if value is not None:
        monkeypatch.setenv("VANTREL_VERBOSE", value)
    server.put(NAME, b"model")
    fetch(store)
    out = capsys.readouterr().out
    assert bool(download_lines(out)) == shows_lines
    assert f"\r{NAME}: 0.0/0.0 MB (100%)\n" in out


def test_the_stamp_replaces_a_link_in_its_place_instead_of_writing_through_it(store, server, cache, tmp_path):
    outside = tmp_path / "outside.txt"
    outside.write_text("keep me")
    (cache / "v16").mkdir(parents=True)
    stamp = cache / (NAME + ".last_modified")
    stamp.symlink_to(outside)
    server.put(NAME, b"A" * 1000, last_modified=T1)
    fetch(store)
    assert outside.read_text() == "keep me"
    assert not stamp.is_symlink() and stamp.read_text() == http_date(T1)
    assert leftovers(cache / "v16") == []


def test_a_temporary_file_left_by_a_killed_download_goes_with_the_next_download(store, server, cache):
    folder = cache / "v16"
    folder.mkdir(parents=True)
    base = os.path.basename(NAME)
    abandoned = folder / f".{base}.0123456789abcdef.part"
    abandoned.write_bytes(b"half a model")
    held = folder / f".{base}.fedcba9876543210.part"  # another process is writing this one
    held.write_bytes(b"in progress")
    other = folder / ".other.dat.0123456789abcdef.part"  # a temporary file of another file
    other.write_bytes(b"x")
    with open(held, "rb") as writer:
        fcntl.flock(writer, fcntl.LOCK_EX)
        server.put(NAME, b"A" * 1000, last_modified=T1)
        fetch(store)
    assert leftovers(folder) == sorted([held.name, other.name])

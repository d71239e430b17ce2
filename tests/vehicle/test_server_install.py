import hashlib
import os
import resource
import shutil
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from support.archives import VERSION_OK, tar_gz, zip_bytes
from support.fake_llama_server import install_program
from support.http_double import HttpDouble, Reply
from support.local_vlm import API, CPU, DL, TAG, VULKAN, build


def installed_leftovers(local):
    return sorted(os.listdir(local._BIN_DIR)) if os.path.isdir(local._BIN_DIR) else []


def test_install_of_the_newest_release(local, releases):
    releases.publish({CPU: build()})
    info = local.download_server_bin(variant="cpu")
    program = os.path.join(local._BIN_DIR, f"llama-{TAG}-cpu", "build", "bin", "llama-server")
    assert info == {"path": program, "variant": "cpu", "tag": TAG, "note": ""}
    assert open(local._BIN_MARKER).read() == program
    assert stat.S_IMODE(os.stat(program).st_mode) == 0o755
    assert installed_leftovers(local) == [f"llama-{TAG}-cpu", "llama_server_path.txt"]
    assert os.listdir(os.path.join(local._BIN_DIR, f"llama-{TAG}-cpu")) == ["build"]  # archive deleted
    assert releases.paths() == [f"{API}/latest", f"{DL}/{TAG}/{CPU}"]
    assert {r.headers["user-agent"] for r in releases.requests} == {"vantrel-anpr"}
    assert local.find_server_bin() == program
    # a usable program now exists: the next call downloads nothing
    assert local.download_server_bin(variant="vulkan", tag="other") == {
        "path": program, "variant": "existing", "tag": None, "note": "already available"}
    assert len(releases.requests) == 2


def test_gpu_auto_tries_vulkan_then_cpu(local, releases, tmp_path, monkeypatch):
    tool = tmp_path / "gpu" / "nvidia-smi"
    tool.parent.mkdir()
    tool.write_text("#!/bin/sh\n")
    tool.chmod(0o755)
    monkeypatch.setenv("PATH", f"{tool.parent}{os.pathsep}{os.environ['PATH']}")
    releases.publish({CPU: build()})  # no Vulkan asset: its download answers 404
    info = local.download_server_bin()
    assert (info["variant"], info["note"]) == ("cpu", "")
    assert releases.paths()[1:] == [f"{DL}/{TAG}/{VULKAN}", f"{DL}/{TAG}/{CPU}"]
    assert installed_leftovers(local) == [f"llama-{TAG}-cpu", "llama_server_path.txt"]


def test_cuda_on_linux_has_no_asset(local, releases):
    releases.publish({})
    with pytest.raises(RuntimeError) as info:
        local.download_server_bin(variant="cuda")
    system, arch = local._os_arch()
    assert str(info.value) == (
        f"could not obtain llama-server ({system}/{arch}); build from source and set "
        "VANTREL_LLAMA_SERVER. Details: cuda: no prebuilt CUDA build for Linux \u2014 build "
        "llama.cpp from source for CUDA speed")


def test_digest_mismatch_installs_nothing(local, releases):
    releases.publish({CPU: build()})
    releases.routes[f"{DL}/{TAG}/{CPU}"] = Reply(200, build(b"#!/bin/sh\necho tampered\n"))
    with pytest.raises(RuntimeError, match="cpu: SHA-256 mismatch"):
        local.download_server_bin(variant="cpu")
    assert installed_leftovers(local) == []


def test_digest_in_upper_case_still_matches(local, releases):
    data = build()
    releases.publish({CPU: data})
    releases.routes[f"{API}/latest"] = Reply.json(
        {"tag_name": TAG, "assets": [{"name": CPU, "digest": "sha256:" + hashlib.sha256(data).hexdigest().upper()}]})
    assert local.download_server_bin(variant="cpu")["variant"] == "cpu"


def test_given_tag_asks_its_release_document(local, releases):
    releases.publish({CPU: build()})
    assert local.download_server_bin(variant="cpu", tag=TAG)["note"] == ""
    assert releases.paths()[0] == f"{API}/tags/{TAG}"


def test_given_tag_without_release_document_says_so(local, releases):
    releases.publish({CPU: build()})
    del releases.routes[f"{API}/tags/{TAG}"]
    info = local.download_server_bin(variant="cpu", tag=TAG)
    assert info["variant"] == "cpu"
    assert "release metadata unavailable" in info["note"] and "not checked" in info["note"]


@pytest.mark.parametrize("tag", ["../../x", "b1/../..", "-rf", "b 1"])
def test_unsafe_tag_from_the_command_line_is_refused(local, releases, tag):
    with pytest.raises(ValueError, match="invalid llama.cpp release tag"):
        local.download_server_bin(variant="cpu", tag=tag)
    assert releases.requests == []


@pytest.mark.parametrize("variant", ["../../x", "cpu/../..", "gpu"])
def test_unknown_variant_is_refused(local, releases, variant):
    with pytest.raises(ValueError, match="invalid llama-server variant"):
        local.download_server_bin(variant=variant, force=True)
    assert releases.requests == [] and installed_leftovers(local) == []


def test_unsafe_tag_from_the_network_is_refused(local, releases):
    releases.routes[f"{API}/latest"] = Reply.json({"tag_name": "../../../etc"})
    with pytest.raises(RuntimeError, match="release tag"):
        local.download_server_bin(variant="cpu")
    with pytest.raises(RuntimeError, match="release tag"):
        local._resolve_latest_llama_tag()
    assert installed_leftovers(local) == []


def test_archive_without_the_program(local, releases):
    releases.publish({CPU: build(name="llama-cli")})
    with pytest.raises(RuntimeError, match="Details: cpu: llama-server not in archive$"):
        local.download_server_bin(variant="cpu")
    assert installed_leftovers(local) == []


@pytest.mark.parametrize("script", [b'#!/bin/sh\necho "Version 1" >&2\nexit 1\n',
                                    b'#!/bin/sh\necho "error: version mismatch of libggml"\nexit 127\n'])
def test_program_that_fails_the_run_test(local, releases, script):
    releases.publish({CPU: build(script)})
    with pytest.raises(RuntimeError, match=r"cpu: binary failed to run \(missing runtime libs\?\)$"):
        local.download_server_bin(variant="cpu")
    assert not os.path.exists(local._BIN_MARKER)


def test_force_downloads_again_and_rewrites_the_marker(local, releases):
    releases.publish({CPU: build()})
    first = local.download_server_bin(variant="cpu")
    with open(local._BIN_MARKER, "w") as f:
        f.write("/elsewhere")
    again = local.download_server_bin(variant="cpu", force=True)
    assert again == first and open(local._BIN_MARKER).read() == first["path"]
    assert releases.paths().count(f"{DL}/{TAG}/{CPU}") == 2


def test_build_folder_without_program_is_downloaded_again(local, releases):
    os.makedirs(os.path.join(local._BIN_DIR, f"llama-{TAG}-cpu"))
    releases.publish({CPU: build()})
    assert local.download_server_bin(variant="cpu")["variant"] == "cpu"


def test_interrupted_download_leaves_nothing_installed(local, releases):
    data = build(VERSION_OK + b"# " + os.urandom(100000).hex().encode() + b"\n")
    releases.publish({CPU: data})
    releases.routes[f"{DL}/{TAG}/{CPU}"] = Reply(200, data, cut_after=len(data) // 2)
    with pytest.raises(RuntimeError, match="cpu: "):
        local.download_server_bin(variant="cpu")
    assert installed_leftovers(local) == []
    assert local.find_server_bin() == "llama-server"


def test_certificates_are_verified(local, releases, monkeypatch):
    monkeypatch.delenv("SSL_CERT_FILE")
    releases.publish({CPU: build()})
    with pytest.raises(Exception):
        local._resolve_latest_llama_tag()
    monkeypatch.setenv("SSL_CERT_FILE", releases.ca_file)
    assert local._resolve_latest_llama_tag() == TAG


def test_release_document_redirects_stay_on_its_origin(local, releases, release_tls):
    releases.publish({CPU: build()})
    releases.routes[f"{API}/latest"] = Reply(301, b"", {"Location": f"{API}/tags/{TAG}"})
    assert local._resolve_latest_llama_tag() == TAG
    with HttpDouble(release_tls) as other:
        other.routes[f"{API}/latest"] = Reply.json({"tag_name": "b9999"})
        releases.routes[f"{API}/latest"] = Reply(302, b"", {"Location": other.url + API + "/latest"})
        with pytest.raises(OSError, match="^HTTP error 302"):
            local._resolve_latest_llama_tag()
        assert other.requests == []


# --- extraction ---------------------------------------------------------------------------

@pytest.fixture
def serve(releases):
    def put(name, data):
        releases.routes[f"/files/{name}"] = Reply(200, data)
        return f"{releases.url}/files/{name}"
    return put


OUT = ", which is outside the destination"


# Each refusal names the member and why; {x} is the folder that holds the destination, {tmp} the
# one above it.
@pytest.mark.parametrize("members, refusal", [
    ([("../evil", "file", b"x")], "'../evil' would be extracted to '{x}/evil'" + OUT),
    ([("a/../../evil", "file", b"x")], "'a/../../evil' would be extracted to '{x}/evil'" + OUT),
    ([("link", "symlink", "/etc/passwd")], "'link' is a link to an absolute path"),
    ([("link", "symlink", "../../outside")], "'link' would link to '{tmp}/outside'" + OUT),
    ([("d/", "dir", None), ("d/link", "symlink", "../..")], "'d/link' would link to '{x}'" + OUT),
    ([("hard", "hardlink", "../outside")], "'hard' would link to '{x}/outside'" + OUT),
    ([("pipe", "fifo", None)], "'pipe' is a special file"),
    ([("dev", "chr", None)], "'dev' is a special file"),
    # links re-pointed after others were checked through them
    ([("d1/d2/", "dir", None), ("q", "symlink", "d1/d2"), ("p", "symlink", "q/../.."), ("q", "symlink", "d1")],
     "'p' would link to 'q/../..', which climbs out of the destination"),
    ([("p", "symlink", "q/.."), ("q", "symlink", ".")], "'p' is a link to '{x}'" + OUT),
    # writing through a link, and a hard link that would turn a link's text into another one
    ([("d/", "dir", None), ("l", "symlink", "d"), ("l/x", "file", b"x")],
     "'l/x' would be extracted through the link 'l'"),
    ([("s", "symlink", "."), ("deep/", "dir", None), ("deep/h", "hardlink", "s")],
     "'deep/h' is a hard link to a link or a folder"),
])
def test_tar_refusals(local, serve, tmp_path, members, refusal):
    dest = tmp_path / "x" / "dest"
    with pytest.raises(RuntimeError) as info:
        local._download_extract(serve("a.tar.gz", tar_gz(members)), str(dest))
    real = Path(os.path.realpath(tmp_path))
    assert str(info.value) == refusal.format(x=real / "x", tmp=real)
    assert sorted(os.listdir(tmp_path / "x")) == ["dest"]
    assert not (tmp_path / "evil").exists() and not (tmp_path / "x" / "evil").exists()
    for path in (tmp_path / "x" / "dest").rglob("*"):  # no link left that leads out
        assert os.path.realpath(path).startswith(str(tmp_path / "x" / "dest")), path


@pytest.mark.parametrize("name, archive", [
    ("a.tar.gz", tar_gz([("small", "file", b"x" * 1000), ("big", "file", b"\0" * 3_000_000)])),
    ("a.zip", zip_bytes([("small", b"x" * 1000), ("big", b"\0" * 3_000_000)])),
])
def test_archives_that_expand_past_the_limit_are_refused(local, serve, tmp_path, monkeypatch, name, archive):
    monkeypatch.setenv("VANTREL_MAX_EXTRACT_BYTES", "2000000")
    with pytest.raises(RuntimeError, match="^the archive expands to more than 2000000 bytes"):
        local._download_extract(serve(name, archive), str(tmp_path / "dest"))
    monkeypatch.setenv("VANTREL_MAX_EXTRACT_BYTES", "3001000")
    local._download_extract(serve(name, archive), str(tmp_path / "dest"))
    assert (tmp_path / "dest" / "big").stat().st_size == 3_000_000


def test_an_install_whose_archive_is_too_large_leaves_nothing(local, releases, monkeypatch):
    monkeypatch.setenv("VANTREL_MAX_EXTRACT_BYTES", "1000")
    releases.publish({CPU: tar_gz([("build/bin/llama-server", "file", VERSION_OK + b"#" * 2000)])})
    with pytest.raises(RuntimeError, match="cpu: the archive expands to more than 1000 bytes"):
        local.download_server_bin(variant="cpu")
    assert installed_leftovers(local) == []


def test_tar_names_and_modes(local, serve, tmp_path):
    dest = tmp_path / "dest"
    members = [("/abs/file", "file", b"a"), ("top/prog-setuid", "file", b"b"),
               ("top/link", "symlink", "prog-setuid")]
    local._download_extract(serve("a.tgz", tar_gz(members)), str(dest))
    assert (dest / "abs" / "file").read_bytes() == b"a"
    assert stat.S_IMODE(os.stat(dest / "top" / "prog-setuid").st_mode) == 0o755
    assert os.readlink(dest / "top" / "link") == "prog-setuid"
    assert sorted(os.listdir(dest)) == ["abs", "top"]  # the archive was deleted


def test_zip_names_are_cleaned(local, serve, tmp_path):
    dest = tmp_path / "x" / "dest"
    members = [("../../evil.txt", b"1"), ("/abs/x.txt", b"2"), ("C:/drive.txt", b"3"),
               ("./a/./b/../c.txt", b"4"), ("bin/llama-server.exe", b"5")]
    local._download_extract(serve("a.zip", zip_bytes(members)), str(dest))
    found = sorted(str(p.relative_to(dest)) for p in dest.rglob("*") if p.is_file())
    assert found == ["a/b/c.txt", "abs/x.txt", "bin/llama-server.exe", "drive.txt", "evil.txt"]
    assert os.listdir(tmp_path / "x") == ["dest"]
    assert local._find_in_tree(str(dest), "llama-server") == str(dest / "bin" / "llama-server.exe")


def test_zip_links_become_files_holding_their_text(local, serve, tmp_path):
    dest = tmp_path / "dest"
    members = [("d/x", b"1"), ("lnk", "d/x", "symlink"), ("up", "../../etc/passwd", "symlink")]
    local._download_extract(serve("a.zip", zip_bytes(members)), str(dest))
    assert not (dest / "lnk").is_symlink() and (dest / "lnk").read_text() == "d/x"
    assert (dest / "up").read_text() == "../../etc/passwd"
    # a link that cannot be written as a file fails the extraction like any other member
    with pytest.raises(OSError, match="Is a directory"):
        local._download_extract(serve("b.zip", zip_bytes([("d/x", b"1"), ("d", "x", "symlink")])),
                                str(tmp_path / "dest2"))


def test_zip_link_whose_text_cannot_be_written_fails(local, serve, tmp_path):
    # A file-size limit makes the write of the long link text fail (Python ignores SIGXFSZ, so
    # the write returns EFBIG); the archive itself stays well below the limit.
    url = serve("long.zip", zip_bytes([("lnk", "a" * 20_000, "symlink")]))
    dest = tmp_path / "dest"
    package_root = os.path.dirname(os.path.dirname(local.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package_root, os.environ.get("PYTHONPATH", "")]))
    code = ("import sys\nfrom vantrel_anpr import vantrel_anpr_mmc_local as m\n"
            "m._download_extract(sys.argv[1], sys.argv[2])\nprint('extracted')\n")

    def limit_file_size():
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

    result = subprocess.run([sys.executable, "-c", code, url, str(dest)], env=env, capture_output=True,
                            text=True, timeout=120, preexec_fn=limit_file_size)
    assert result.returncode != 0 and "extracted" not in result.stdout
    assert "OSError: [Errno 27] File too large" in result.stderr
    assert (dest / "lnk").stat().st_size == 4096


def test_unknown_archive_kind_is_only_downloaded(local, serve, tmp_path):
    local._download_extract(serve("notes.txt", b"hello"), str(tmp_path / "d"))
    assert os.listdir(tmp_path / "d") == []


# --- tree helpers and removal ---------------------------------------------------------------

def test_find_in_tree_order(local, tmp_path):
    root = tmp_path / "r"
    (root / "sub").mkdir(parents=True)
    (root / "llama-server.exe").write_text("")
    (root / "sub" / "llama-server").write_text("")
    assert local._find_in_tree(str(root), "llama-server") == str(root / "llama-server.exe")
    (root / "llama-server").write_text("")
    assert local._find_in_tree(str(root), "llama-server") == str(root / "llama-server")
    assert local._find_in_tree(str(tmp_path / "none"), "llama-server") is None


def test_find_in_tree_does_not_follow_folder_links(local, tmp_path):
    root = tmp_path / "r"
    root.mkdir()
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "elsewhere" / "llama-server").write_text("")
    os.symlink(tmp_path / "elsewhere", root / "link")
    assert local._find_in_tree(str(root), "llama-server") is None


def test_dir_size_and_rm_path(local, tmp_path):
    root = tmp_path / "r"
    (root / "a").mkdir(parents=True)
    (root / "a" / "f").write_bytes(b"12345")
    target = tmp_path / "target"
    target.write_bytes(b"x" * 10)
    os.symlink(target, root / "link")
    os.symlink(tmp_path / "missing", root / "broken")
    os.symlink(tmp_path, root / "dirlink")
    assert local._dir_size(str(root)) == 15
    assert local._dir_size(str(tmp_path / "missing")) == 0
    assert local._dir_size(str(target)) == 0
    assert local._rm_path(str(root / "link")) is True and target.exists()
    assert local._rm_path(str(root / "broken")) is True
    assert local._rm_path(str(root)) is True and not root.exists() and target.exists()
    assert local._rm_path(str(root)) is False


def test_rm_path_removes_everything_that_can_be_removed(local):
    base = Path(tempfile.mkdtemp())
    base.chmod(0o755)  # an unprivileged user must reach the tree (see below)
    root = base / "r"
    for folder in ("a", "b/locked", "c"):
        (root / folder).mkdir(parents=True)
    for name in ("a/f", "b/locked/x", "c/g", "z"):
        (root / name).write_bytes(b"1")
    os.symlink(base, root / "link")
    try:
        for folder in (root, root / "a", root / "b", root / "c"):
            folder.chmod(0o777)
        (root / "b" / "locked").chmod(0o555)
        if os.geteuid() == 0:
            # root deletes anything: run the removal as an unprivileged user in a child
            pid = os.fork()
            if pid == 0:
                try:
                    os.setgid(65534)
                    os.setuid(65534)
                    os._exit(0 if local._rm_path(str(root)) else 1)
                finally:
                    os._exit(2)
            assert os.waitpid(pid, 0)[1] == 0
        else:
            assert local._rm_path(str(root)) is True
        left = sorted(str(p.relative_to(root)) for p in root.rglob("*"))
        assert left == ["b", "b/locked", "b/locked/x"]
    finally:
        (root / "b" / "locked").chmod(0o755)
        shutil.rmtree(base)


def test_removal_reports(local, layout):
    assert local.remove_server_bin() == {"removed": [], "freed_bytes": 0, "dir": local._BIN_DIR}
    os.makedirs(os.path.join(local._MODEL_DIR))
    with open(os.path.join(local._MODEL_DIR, "w.gguf"), "wb") as f:
        f.write(b"x" * 1234)
    assert local.remove_models() == {"removed": [local._MODEL_DIR], "freed_bytes": 1234, "dir": local._MODEL_DIR}
    assert not os.path.exists(local._MODEL_DIR)


@pytest.mark.parametrize("version,expected", [("ok", True), ("upper", False), ("fail", False)])
def test_server_bin_runs(local, tmp_path, monkeypatch, version, expected):
    monkeypatch.setenv("FAKE_LLAMA_VERSION", version)
    assert local._server_bin_runs(str(install_program(tmp_path))) is expected


def test_server_bin_runs_never_fails(local, tmp_path):
    silent = tmp_path / "silent"
    silent.write_text("#!/bin/sh\nexit 0\n")
    silent.chmod(0o755)
    assert local._server_bin_runs(str(silent)) is True
    assert local._server_bin_runs(str(tmp_path / "missing")) is False
    assert local._server_bin_runs(str(tmp_path)) is False
    assert local._server_bin_runs(None) is False


def test_the_marker_replaces_a_link_in_its_place_instead_of_writing_through_it(local, releases, tmp_path):
    outside = tmp_path / "outside.txt"
    outside.write_text("keep me")
    os.makedirs(local._BIN_DIR)
    os.symlink(outside, local._BIN_MARKER)
    releases.publish({CPU: build()})
    program = local.download_server_bin(variant="cpu")["path"]
    assert outside.read_text() == "keep me"
    assert not os.path.islink(local._BIN_MARKER) and open(local._BIN_MARKER).read() == program
    assert installed_leftovers(local) == [f"llama-{TAG}-cpu", "llama_server_path.txt"]


@pytest.mark.parametrize("call", [lambda local, p: local._rm_path(p), lambda local, p: local._dir_size(p),
                                  lambda local, p: local._find_in_tree(p, "llama-server")],
                         ids=["_rm_path", "_dir_size", "_find_in_tree"])
def test_paths_with_a_nul_character_are_refused(local, tmp_path, call):
    folder = tmp_path / "keep"
    folder.mkdir()
    (folder / "llama-server").write_text("")
    with pytest.raises(ValueError, match="^embedded null byte$"):
        call(local, str(folder) + "\0/../x")
    assert (folder / "llama-server").exists()

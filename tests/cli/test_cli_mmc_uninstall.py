"""`vt-anpr mmc-uninstall`: targets, sizes, the confirmation, and `_fmt_size`."""

import io
import os
import sys

import pytest

from support.as_nobody import NOBODY, needs_root, run_as_nobody
from support.as_nobody import reachable  # noqa: F401 (fixture)
from vantrel_anpr.vantrel_anpr_cli import _fmt_size

HEAD = "\nVantrel ANPR — Local MMC Uninstall\n" + "=" * 50 + "\n"
DONE = "\n✅ Done.\n{kept}   Python deps (e.g. huggingface_hub) were left intact.\n   Reinstall anytime with: vt-anpr mmc-setup\n"
KEPT = "   (Model kept in ~/.vantrel/models/vlm — use --all to remove it too.)\n"


def fill(folder, sizes):
    folder.mkdir(parents=True, exist_ok=True)
    for i, size in enumerate(sizes):
        (folder / f"f{i}").write_bytes(b"x" * size)


@pytest.fixture
def answer(monkeypatch):
    def set_answer(text):
        if isinstance(text, BaseException):
            class Raising(io.StringIO):
                def readline(self, *args):
                    raise text
            monkeypatch.setattr(sys, "stdin", Raising())
        else:
            monkeypatch.setattr(sys, "stdin", io.StringIO(text))
    return set_answer


def test_server_only_by_default(run, folders, answer):
    bin_dir, models = folders
    fill(bin_dir, [1000, 536])
    fill(models, [10])
    answer("y\n")
    assert run("mmc-uninstall")[:2] == (0, HEAD + f"\nWill remove:\n   • llama-server binary: {bin_dir}  (1.5 KB)\n"
                                        "   Total to free: 1.5 KB\n\nProceed? [y/N] \n"
                                        "   ✓ Removed llama-server binary (1.5 KB freed)\n" + DONE.format(kept=KEPT))
    assert not bin_dir.exists() and models.exists()


def test_all_with_only_the_model_present(run, folders):
    bin_dir, models = folders
    fill(models, [2048, 1024 * 1024])
    out = run("mmc-uninstall", "--all", "-y")[1]
    assert out == (HEAD + f"\nWill remove:\n   • on-device VLM model: {models}  (1.0 MB)\n   Total to free: 1.0 MB\n"
                   "\n   • llama-server binary: nothing to remove\n   ✓ Removed VLM model (1.0 MB freed)\n"
                   + DONE.format(kept=""))
    assert not models.exists()


def test_both_targets_sum_up(run, folders):
    bin_dir, models = folders
    fill(bin_dir, [])
    fill(models, [1280])
    out = run("mmc-uninstall", "--all", "--yes")[1]
    assert (f"   • llama-server binary: {bin_dir}  (0 B)\n   • on-device VLM model: {models}  (1.2 KB)\n"
            "   Total to free: 1.2 KB\n\n   ✓ Removed llama-server binary (0 B freed)\n"
            "   ✓ Removed VLM model (1.2 KB freed)\n") in out


@pytest.mark.parametrize("args, out", [
    ([], "\nNothing to remove — targets do not exist:\n   • llama-server binary: {bin}\n"
         "\n(Use --all to also remove the downloaded model, or --models-only to remove just the model.)\n"),
    (["--models-only"], "\nNothing to remove — targets do not exist:\n   • on-device VLM model: {models}\n"),
    (["--all"], "\nNothing to remove — targets do not exist:\n   • llama-server binary: {bin}\n"
                "   • on-device VLM model: {models}\n"),
])
def test_nothing_to_remove(run, folders, args, out):
    bin_dir, models = folders
    assert run("mmc-uninstall", *args)[:2] == (0, HEAD + out.format(bin=bin_dir, models=models))


@pytest.mark.parametrize("reply, proceeds", [
    ("Y\n", True), ("  yes \n", True), ("YES\n", True),
    ("ye\n", False), ("n\n", False), ("\n", False), ("", False),  # "" is the end of input
    (KeyboardInterrupt(), False),
])
def test_confirmation(run, folders, answer, reply, proceeds):
    bin_dir, _ = folders
    fill(bin_dir, [5])
    answer(reply)
    status, out, _, _ = run("mmc-uninstall")
    assert status == 0
    assert out.startswith(HEAD + f"\nWill remove:\n   • llama-server binary: {bin_dir}  (5 B)\n"
                          "   Total to free: 5 B\n\nProceed? [y/N] ")
    if proceeds:
        assert "   ✓ Removed llama-server binary (5 B freed)\n" in out and not bin_dir.exists()
    else:
        assert out.endswith("Proceed? [y/N] Aborted. Nothing was removed.\n") and bin_dir.exists()


def test_models_only_keeps_the_server(run, folders):
    bin_dir, models = folders
    fill(bin_dir, [1])
    fill(models, [1])
    out = run("mmc-uninstall", "--models-only", "--all", "-y")[1]
    assert "VLM model" in out and "llama-server binary" not in out
    assert bin_dir.exists() and not models.exists()


def folder_is_a_link(folder, elsewhere):
    """The folder is a link to a folder elsewhere: only the link goes, counted as itself."""
    os.symlink(elsewhere, folder)
    size = os.lstat(folder).st_size
    return (size, f" \u2192 {elsewhere}  (a link, {_fmt_size(size)}: only the link is removed; the files there stay)",
            f" link (the files at {elsewhere} stay)")


def folder_holds_a_link(folder, elsewhere):
    """A folder holding a file and a link to a file elsewhere: the link counts as itself."""
    fill(folder, [15011])
    os.symlink(elsewhere / "f0", folder / "link")
    size = 15011 + os.lstat(folder / "link").st_size
    return size, f"  ({_fmt_size(size)})", f" ({_fmt_size(size)} freed)"


@pytest.mark.parametrize("shape", [folder_is_a_link, folder_holds_a_link], ids=["a link", "holding a link"])
@pytest.mark.parametrize("args, label, reported, kept", [
    ([], "llama-server binary", "llama-server binary", KEPT),
    (["--models-only"], "on-device VLM model", "VLM model", ""),
], ids=["install folder", "model folder"])
def test_a_link_goes_as_a_link_and_counts_as_itself(run, folders, answer, tmp_path, shape, args, label, reported,
                                                    kept):
    folder = folders[1 if args else 0]
    elsewhere = tmp_path / "elsewhere"
    fill(elsewhere, [50000])
    folder.parent.mkdir(parents=True, exist_ok=True)
    size, listed, outcome = shape(folder, elsewhere)
    answer("y\n")
    assert run("mmc-uninstall", *args)[:2] == (0, HEAD + f"\nWill remove:\n   \u2022 {label}: {folder}{listed}\n"
                                               f"   Total to free: {_fmt_size(size)}\n\nProceed? [y/N] \n"
                                               f"   \u2713 Removed {reported}{outcome}\n" + DONE.format(kept=kept))
    assert not os.path.lexists(folder) and os.listdir(elsewhere) == ["f0"]
    assert os.path.getsize(elsewhere / "f0") == 50000


def test_local_module_unavailable(run, monkeypatch):
    monkeypatch.setitem(sys.modules, "vantrel_anpr.vantrel_anpr_mmc_local", None)
    assert run("mmc-uninstall")[:2] == (0, HEAD + "\n✗ Local MMC module unavailable: import of "
                                        "vantrel_anpr.vantrel_anpr_mmc_local halted; None in sys.modules\n")


def owned(path, owner, files=(), mode=0o755):
    """The folder `path` of `owner`, holding files (name, bytes) of the same owner."""
    path.mkdir(parents=True, exist_ok=True)
    for name, size in files:
        (path / name).write_bytes(b"x" * size)
        os.chown(path / name, owner, owner)
    os.chown(path, owner, owner)
    os.chmod(path, mode)
    return path


def model_of_root(models):
    owned(models, 0, [("w.gguf", 1234)])
    return ("not removed \u2014 [Errno 13] Permission denied: '{models}/w.gguf'\n"
            "     Still there: {models}  (1.2 KB)\n")


def model_partly_of_root(models):
    owned(models, NOBODY, [("mine.gguf", 1000)])
    owned(models / "sub", 0, [("theirs", 234)])
    return ("partly removed (1000 B freed) \u2014 [Errno 13] Permission denied: '{models}/sub/theirs'\n"
            "     Still there: {models}  (234 B)\n")


@needs_root
@pytest.mark.parametrize("model", [model_of_root, model_partly_of_root], ids=["root's", "partly root's"])
def test_a_model_folder_that_stays_is_reported_and_fails_the_command(reachable, model):  # noqa: F811 (fixture)
    home = owned(reachable / "v", NOBODY)
    bin_dir, models = owned(home / "bin", NOBODY, [("llama-server", 1000)]), owned(home / "models", NOBODY) / "vlm"
    outcome = model(models).format(models=models)
    done = run_as_nobody("""
import sys
sys.argv = ["vt-anpr", "mmc-uninstall", "--all", "-y"]
vantrel_anpr.vantrel_anpr_cli.main()
""", before=f"""import vantrel_anpr.vantrel_anpr_cli, vantrel_anpr.vantrel_anpr_mmc_local as local
local._BIN_DIR, local._MODEL_DIR = {str(bin_dir)!r}, {str(models)!r}""")
    assert (done.returncode, done.stderr) == (1, "")
    assert done.stdout == (HEAD + f"\nWill remove:\n   \u2022 llama-server binary: {bin_dir}  (1000 B)\n"
                           f"   \u2022 on-device VLM model: {models}  (1.2 KB)\n   Total to free: 2.2 KB\n\n"
                           "   \u2713 Removed llama-server binary (1000 B freed)\n   \u2717 VLM model: " + outcome +
                           "\n\u2717 Not everything was removed.\n")
    assert not bin_dir.exists() and models.exists()


@pytest.mark.parametrize("n, text", [
    (0, "0 B"), (1023, "1023 B"), (1024, "1.0 KB"), (1280, "1.2 KB"), (1536, "1.5 KB"), (1_048_575, "1024.0 KB"),
    (1_048_576, "1.0 MB"), (1_073_741_823, "1024.0 MB"), (1_073_741_824, "1.0 GB"), (5 * 1024 ** 4, "5120.0 GB"),
])
def test_fmt_size(cli, n, text):
    assert cli._fmt_size(n) == text

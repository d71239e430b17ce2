import locale
import shutil
import subprocess

import pytest

MB = 1048576


@pytest.fixture
def comma_locale(tmp_path, monkeypatch):
    """LC_NUMERIC switched to a locale whose decimal mark is a comma (built when none is installed)."""
    saved = locale.setlocale(locale.LC_NUMERIC)
    for name in ("de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"):
        try:
            locale.setlocale(locale.LC_NUMERIC, name)
            break
        except locale.Error:
            continue
    else:
        if not shutil.which("localedef"):
            pytest.skip("no locale with a decimal comma")
        built = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(tmp_path / "de_DE.UTF-8")],
                               capture_output=True)
        monkeypatch.setenv("LOCPATH", str(tmp_path))
        try:
            locale.setlocale(locale.LC_NUMERIC, "de_DE.UTF-8")
        except locale.Error:
            pytest.skip(f"no locale with a decimal comma ({built.stderr.decode(errors='replace').strip()})")
    assert locale.localeconv()["decimal_point"] == ","
    yield
    locale.setlocale(locale.LC_NUMERIC, saved)


@pytest.mark.parametrize(
    ("current", "total", "text"),
    [
        (8192, 16384, "f.dat: 0.0/0.0 MB (50%)"),
        (1 * MB, 3 * MB, "f.dat: 1.0/3.0 MB (33%)"),
        (int(5.5 * MB), 10 * MB, "f.dat: 5.5/10.0 MB (55%)"),
        (2 * MB, 0, "f.dat: 2.0 MB"),
        (2 * MB, -5, "f.dat: 2.0 MB"),
        (11 * MB, 10 * MB, "f.dat: 11.0/10.0 MB (110%)"),
        (3 * 1024 * MB, 4 * 1024 * MB, "f.dat: 3072.0/4096.0 MB (75%)"),
    ],
)
def test_update_redraws_the_line(store, capsys, current, total, text):
    bar = store._ProgressBar(total=total, desc="f.dat")
    bar.update(current)
    assert bar.current == current
    assert capsys.readouterr().out == "\r" + text


def test_defaults_and_ignored_unit_arguments(store, capsys):
    bar = store._ProgressBar()
    assert (bar.total, bar.current, bar.desc) == (0, 0, "")
    bar.update(MB)
    assert capsys.readouterr().out == "\r: 1.0 MB"

    a = store._ProgressBar(100, "KB", False, "x")
    b = store._ProgressBar(total=100, desc="x")
    for bar in (a, b):
        bar.update(50)
    out = capsys.readouterr().out
    assert out == "\rx: 0.0/0.0 MB (50%)" * 2


def test_updates_accumulate_and_close_ends_the_line(store, capsys):
    bar = store._ProgressBar(total=4 * MB, desc="m")
    bar.update(MB)
    bar.update(MB)
    bar.close()
    assert capsys.readouterr().out == "\rm: 1.0/4.0 MB (25%)\rm: 2.0/4.0 MB (50%)\n"


def test_decimal_point_ignores_the_host_locale(store, capsys, comma_locale):
    bar = store._ProgressBar(total=3 * MB, desc="f.dat")
    bar.update(MB)
    assert capsys.readouterr().out == "\rf.dat: 1.0/3.0 MB (33%)"

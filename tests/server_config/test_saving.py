import json
import math
import os
import stat

import pytest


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
    },
    "numbers": [0, -5, 2**40, 1.0, 0.1, 1e16, 1.5e-07, -0.0, float("inf"), float("-inf")],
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

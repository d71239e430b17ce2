import json

import pytest


def ordered(record):
    """Record text that compares key order as well as values."""
    return json.dumps(record)


def test_defaults_in_their_order(cfg, home):
    config_dir = cfg.get_config_dir()
    assert str(config_dir) == str(home / ".vantrel")
    assert not config_dir.exists()
    record = cfg.get_default_config()
    assert list(record) == ["server", "models", "storage", "health", "mmc", "logging"]
    assert list(record["server"].items()) == [("host", "127.0.0.1"), ("port", 8000), ("threads", 4)]
    assert list(record["models"]) == [
        "detector_version", "detector_model", "ocr_version", "ocr_model", "region", "backend", "confidence"]
    assert record["models"]["confidence"] == 0.25
    assert record["storage"]["database"] == str(home / ".vantrel" / "server_history.db")
    assert record["logging"]["file"] == str(home / ".vantrel" / "logs" / "server.log")
    local = record["mmc"]["local"]
    assert list(local) == ["model_path", "mmproj_path", "server_url", "n_gpu_layers", "ctx", "mmc_expand",
                           "target_long", "hf_endpoint", "allow_download"]
    assert isinstance(local["mmc_expand"], float) and local["allow_download"] is True
    assert record["mmc"]["api_secret"] == ""
    # Every call builds a new record.
    record["server"]["port"] = 1
    assert cfg.get_default_config()["server"]["port"] == 8000


def test_no_file_gives_the_defaults_silently(cfg, capsys):
    assert ordered(cfg.load_config()) == ordered(cfg.get_default_config())
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("text", ["", "null\n", "[]\n", "{}\n", "false\n", "0\n", "''\n", "# only a comment\n"])
def test_empty_documents_count_as_no_file(cfg, config_file, capsys, text):
    config_file.write_text(text)
    assert ordered(cfg.load_config()) == ordered(cfg.get_default_config())
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("content", [
    "- a\n- b\n",                                   # a list at the top
    "just some text\n",                            # a text at the top
    "server: [1, 2\n",                             # invalid YAML
    "server:\n  port: 1\n---\nserver:\n  port: 2\n",  # two documents
    "server: !!python/object/apply:os.system ['echo unsafe']\n",  # a tag that builds an object
    "server: !custom {port: 1}\n",                 # an unknown local tag
    b"server:\n  host: \xff\xfe\n",                 # not UTF-8
    b"server:\n  host: a\xed\xa0\x80\n",            # an encoded surrogate
    b"server:\n  host: a\xe0\x80\x80\n",            # an overlong form
    b"server:\n  host: a\xf4\x90\x80\x80\n",        # beyond U+10FFFF
    b"server:\n  host: a\x00b\n",                  # NUL, which YAML does not allow
    b"server:\n  host: a\x01b\n",                  # another control character
    "server: " + "[" * 20_000 + "]" * 20_000 + "\n",  # nested past any sensible depth
    "server:" + "".join(f"\n{' ' * i}k:" for i in range(1, 2_000)) + "\n",
    "server: &loop [*loop]\n",                    # an alias inside its own anchor
    "a: &a [x, x, x, x, x, x, x, x, x, x]\n"         # aliases that multiply the values
    + "".join(f"{n}: &{n} [*{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}]\n"
              for p, n in zip("abcdefgh", "bcdefghi")),
    "server:\n  port: " + "9" * 5_000 + "\n",      # more digits than Python converts
])
def test_unreadable_files_warn_and_keep_the_defaults(cfg, config_file, capsys, monkeypatch, content):
    if isinstance(content, bytes):
        config_file.write_bytes(content)
    else:
        config_file.write_text(content)
    monkeypatch.setenv("ANPR_PORT", "9100")
    record = cfg.load_config()
    expected = cfg.get_default_config()
    expected["server"]["port"] = 9100
    assert ordered(record) == ordered(expected)
    out = capsys.readouterr().out
    assert out.startswith(f"Warning: Could not load {config_file}: ")
    assert out.count("\n") == 1 and len(out) > len(f"Warning: Could not load {config_file}: \n")


def test_a_folder_in_place_of_the_file_warns(cfg, config_file, capsys):
    config_file.mkdir()
    assert ordered(cfg.load_config()) == ordered(cfg.get_default_config())
    assert capsys.readouterr().out == f"Warning: Could not load {config_file}: [Errno 21] Is a directory: '{config_file}'\n"


def test_partial_file_merges_key_by_key(cfg, config_file):
    config_file.write_text("server:\n  port: 9000\nmodels:\n  confidence: 0.5\nextra:\n  a: 1\n")
    record = cfg.load_config()
    assert list(record["server"].items()) == [("host", "127.0.0.1"), ("port", 9000), ("threads", 4)]
    assert record["models"]["confidence"] == 0.5
    assert list(record) == ["server", "models", "storage", "health", "mmc", "logging", "extra"]
    assert record["extra"] == {"a": 1}


def test_a_section_without_value_becomes_null(cfg, config_file, monkeypatch):
    config_file.write_text("server:\n")
    assert cfg.load_config()["server"] is None
    monkeypatch.setenv("ANPR_HOST", "0.0.0.0")
    with pytest.raises(TypeError):
        cfg.load_config()


def test_named_path_is_read(cfg, tmp_path):
    path = tmp_path / "elsewhere.yaml"
    path.write_text("mmc:\n  backend: local\n  local:\n    ctx: 8192\n")
    for given in (path, str(path)):
        record = cfg.load_config(given)
        assert record["mmc"]["backend"] == "local"
        assert record["mmc"]["local"]["ctx"] == 8192
        assert record["mmc"]["local"]["n_gpu_layers"] == 99


def test_yaml_1_1_scalars_resolve_like_the_safe_loader(cfg, config_file):
    config_file.write_text(
        "extra:\n"
        "  a: yes\n  b: Off\n  c: 0x1F\n  d: 017\n  e: 1_000\n  f: 1.5e+3\n  g: 1e3\n"
        "  h: .inf\n  i: ~\n  j: '8000'\n  k: 2024-01-02\n  l: !!str 12\n  m: !!float 3\n  n: 1:30\n")
    extra = cfg.load_config()["extra"]
    assert extra == {"a": True, "b": False, "c": 31, "d": 15, "e": 1000, "f": 1500.0, "g": "1e3",
                     "h": float("inf"), "i": None, "j": "8000", "k": "2024-01-02", "l": "12", "m": 3.0, "n": 90}
    assert isinstance(extra["m"], float)


def test_a_nul_character_is_named_in_the_warning(cfg, config_file, capsys):
    config_file.write_bytes(b"server:\n  host: a\x00b\n")
    assert cfg.load_config()["server"]["host"] == "127.0.0.1"
    assert capsys.readouterr().out == (f"Warning: Could not load {config_file}: unacceptable character #x0000: "
                                       "special characters are not allowed (position 17)\n")


def test_a_million_keys_load(cfg, config_file):
    count = 1_000_000
    config_file.write_text("".join(f"key{i}: {i}\n" for i in range(count)))
    record = cfg.load_config()
    assert len(record) == count + 6
    assert list(record)[6] == "key0" and list(record)[-1] == f"key{count - 1}"
    assert record[f"key{count // 2}"] == count // 2


@pytest.mark.parametrize("text, value", [
    ("-9223372036854775808", -2**63),
    ("9223372036854775808", 2**63),
    ("18446744073709551616", 2**64),
    ("99999999999999999999999999", 99999999999999999999999999),
    ("-0x10000000000000000", -2**64),
    ("0b1" + "0" * 70, 2**70),
    ("1" + ":59" * 20, 60**20 + 59 * sum(60**k for k in range(20))),  # base 60
])
def test_integers_of_any_size_stay_integers(cfg, config_file, text, value):
    config_file.write_text(f"server:\n  port: {text}\n")
    port = cfg.load_config()["server"]["port"]
    assert type(port) is int and port == value

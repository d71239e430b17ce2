import pytest


@pytest.mark.parametrize("name, value, section, key, expected", [
    ("ANPR_HOST", "0.0.0.0", "server", "host", "0.0.0.0"),
    ("ANPR_HOST", "", "server", "host", ""),
    ("ANPR_PORT", "9001", "server", "port", 9001),
    ("ANPR_PORT", " 9002\n", "server", "port", 9002),
    ("ANPR_THREADS", "1_6", "server", "threads", 16),
    ("ANPR_DETECTOR_VERSION", "v14", "models", "detector_version", "v14"),
    ("ANPR_DETECTOR", "small_320p_fp16", "models", "detector_model", "small_320p_fp16"),
    ("ANPR_OCR_VERSION", "v15", "models", "ocr_version", "v15"),
    ("ANPR_OCR", "int8", "models", "ocr_model", "int8"),
    ("ANPR_REGION", "kr", "models", "region", "kr"),
    ("ANPR_BACKEND", "cuda", "models", "backend", "cuda"),
    ("ANPR_CONFIDENCE", "1", "models", "confidence", 1.0),
    ("ANPR_CONFIDENCE", " .5e-1 ", "models", "confidence", 0.05),
    ("ANPR_MMC_ENABLED", "YES", "mmc", "enabled", True),
    ("ANPR_MMC_ENABLED", "True", "mmc", "enabled", True),
    ("ANPR_MMC_ENABLED", "1", "mmc", "enabled", True),
    ("ANPR_MMC_ENABLED", "on", "mmc", "enabled", False),
    ("ANPR_MMC_ENABLED", " true", "mmc", "enabled", False),
    ("ANPR_MMC_ENABLED", "", "mmc", "enabled", False),
    ("ANPR_MMC_BACKEND", "local", "mmc", "backend", "local"),
    ("ANPR_MMC_SECRET", "s3cret", "mmc", "api_secret", "s3cret"),
])
def test_each_variable_overrides_its_key(cfg, monkeypatch, name, value, section, key, expected):
    monkeypatch.setenv(name, value)
    record = cfg.load_config()
    assert record[section][key] == expected
    assert type(record[section][key]) is type(expected)
    # The key keeps its place in its section.
    assert list(record[section]) == list(cfg.get_default_config()[section])


def test_environment_beats_the_file(cfg, config_file, monkeypatch):
    config_file.write_text("server:\n  port: 9000\n")
    monkeypatch.setenv("ANPR_PORT", "9001")
    assert cfg.load_config()["server"]["port"] == 9001


@pytest.mark.parametrize("name, value", [
    ("ANPR_PORT", "abc"), ("ANPR_PORT", ""), ("ANPR_PORT", "80.0"),
    ("ANPR_THREADS", "1__0"), ("ANPR_CONFIDENCE", "high"), ("ANPR_CONFIDENCE", ""), ("ANPR_CONFIDENCE", "0x1p3"),
])
def test_values_that_do_not_convert_fail_the_load(cfg, monkeypatch, capsys, name, value):
    monkeypatch.setenv(name, value)
    with pytest.raises(ValueError):
        cfg.load_config()
    assert capsys.readouterr().out == ""


def test_apply_env_overrides_changes_the_record_in_place(cfg, monkeypatch):
    record = cfg.get_default_config()
    models = record["models"]
    record["extra"] = (1, 2)
    monkeypatch.setenv("ANPR_REGION", "eup")
    assert cfg._apply_env_overrides(record) is None
    assert record["models"] is models and models["region"] == "eup"
    assert record["extra"] == (1, 2)


def test_apply_env_overrides_fails_row_by_row(cfg, monkeypatch):
    record = cfg.get_default_config()
    record["server"] = None
    monkeypatch.setenv("ANPR_HOST", "0.0.0.0")
    monkeypatch.setenv("ANPR_PORT", "abc")
    with pytest.raises(TypeError):  # the host row fails before the port is converted
        cfg._apply_env_overrides(record)


def test_deep_merge_changes_base_in_place(cfg):
    base = {"a": {"x": 1, "y": 2}, "b": 1, 5: ("t",)}
    inner = base["a"]
    assert cfg._deep_merge(base, {"a": {"y": 3, "z": 4}, "b": {"n": 1}, "c": None}) is None
    assert base == {"a": {"x": 1, "y": 3, "z": 4}, "b": {"n": 1}, 5: ("t",), "c": None}
    assert base["a"] is inner and list(inner) == ["x", "y", "z"]
    with pytest.raises(TypeError):
        cfg._deep_merge(base, ["not", "a", "mapping"])
    assert base == {"a": {"x": 1, "y": 3, "z": 4}, "b": {"n": 1}, 5: ("t",), "c": None}

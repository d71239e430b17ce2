"""Writing the vehicle-attribute back end into a configuration file (the server's back-end switch
and `vt-anpr mmc-backend` share it)."""

import os
import stat

import pytest
import yaml
from support.owned_files import OTHER_OWNER, foreign_file, owner_and_mode


def test_file_keeps_its_values_and_gets_no_environment_value(cfg, config_file, monkeypatch):
    config_file.write_text("models:\n  region: kr\nmmc:\n  enabled: false\n  local:\n    ctx: 2048\n")
    monkeypatch.setenv("ANPR_MMC_SECRET", "only-in-the-environment")
    monkeypatch.setenv("ANPR_REGION", "na")
    assert cfg._write_mmc_backend("local") == config_file
    written = yaml.safe_load(config_file.read_text())
    assert written == {**cfg.get_default_config(), **written}  # every section, defaults included
    assert written["models"]["region"] == "kr" and written["mmc"]["local"]["ctx"] == 2048
    assert (written["mmc"]["backend"], written["mmc"]["enabled"], written["mmc"]["api_secret"]) == ("local", True, "")
    assert stat.S_IMODE(os.stat(config_file).st_mode) == 0o600
    assert cfg.load_config()["mmc"]["backend"] == "local"


def test_named_file_and_missing_file(cfg, home, tmp_path):
    target = tmp_path / "new" / "server.yaml"
    assert cfg._write_mmc_backend("cloud", target) == target
    written = yaml.safe_load(target.read_text())
    assert written["mmc"] == {**cfg.get_default_config()["mmc"], "backend": "cloud", "enabled": True}
    assert not (home / ".vantrel" / "server_config.yaml").exists()


@pytest.mark.parametrize("content", ["mmc: [unclosed\n", "- a list\n", b"mmc:\n  backend: \xff\n"])
def test_unreadable_file_is_left_as_it_was(cfg, config_file, content):
    data = content if isinstance(content, bytes) else content.encode()
    config_file.write_bytes(data)
    with pytest.raises(Exception):
        cfg._write_mmc_backend("local")
    assert config_file.read_bytes() == data


def test_file_behind_a_link_is_written_and_keeps_its_owner_and_mode(cfg, config_file, tmp_path):
    target = foreign_file(tmp_path / "shared" / "anpr.yaml", "models:\n  region: kr\n", 0o440)
    os.symlink(target, config_file)
    assert cfg._write_mmc_backend("local") == config_file
    assert config_file.is_symlink()
    written = yaml.safe_load(target.read_text())
    assert (written["mmc"]["backend"], written["models"]["region"]) == ("local", "kr")
    assert owner_and_mode(target) == (*OTHER_OWNER, 0o400)

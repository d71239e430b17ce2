"""A restart or an upgrade checks the configuration the new server would start on before it stops
anything: on one that the new server could not serve on, the running server stays and answers,
and one line names the file (or the option or variable), the key and what is wrong."""

import json
import os
import urllib.request

import pytest

from support.ports import free_pair, free_port
from support.history_shapes import (DAMAGED, FOREIGN, LOCKED, NOT_A_DATABASE, NOT_REGULAR, damaged_database,
                                    foreign_database, locked, pipe)

DELETED = None

# How the configuration is spoilt once the server runs: the file's new text ({port}: the running
# server's port, {held}: a port another program listens on), and the rest of the error line
# ({file}: the spoilt file, {held_pid}: that program).
KINDS = {
    "YAML mistake": ("server:\n  port: [{port}\n",
                     "Could not load {file}: yaml-cpp: error at line 3, column 1: end of sequence flow not found"),
    "not a mapping": ("- port: {port}\n",
                      "Could not load {file}: cannot merge a value of type 'list' into the configuration: "
                      "a mapping is required"),
    "wrong type": ("server:\n  port: {port}\nstorage:\n  database: 12\n",
                   "{file}: storage.database: must be text (a file path), not 12"),
    "empty server": ("server:\n", "{file}: server: must be a mapping, not empty"),
    "threads -1": ("server:\n  port: {port}\n  threads: -1\n",
                   "{file}: server.threads: must be a whole number from 1 to 2147483647, not -1"),
    "port abc": ("server:\n  port: abc\n", "{file}: server.port: must be a whole number from 1 to 65535, not 'abc'"),
    "port 70000": ("server:\n  port: 70000\n",
                   "{file}: server.port: must be a whole number from 1 to 65535, not 70000"),
    "port held": ("server:\n  port: {held}\n", "{file}: server.port: port {held} is already in use (PID {held_pid})"),
    "deleted": (DELETED, "Could not load {file}: [Errno 2] No such file or directory: '{file}'"),
    # Model settings that the factories refuse: a server started on them has no models.
    "unknown detector model": ("server:\n  port: {port}\nmodels:\n  detector_model: bogus_fp32\n",
                               "{file}: models.detector_model: must be a v16 detector model name, not 'bogus_fp32'"),
    "unknown reader model": ("server:\n  port: {port}\nmodels:\n  ocr_model: small_fp32\n",
                             "{file}: models.ocr_model: must be a v16 reader model name, not 'small_fp32'"),
    "unknown generation": ("server:\n  port: {port}\nmodels:\n  ocr_version: v17\n",
                           "{file}: models.ocr_version: must be a reader generation ('v14', 'v15' or 'v16'), "
                           "not 'v17'"),
    # A history file that the new server could not use: the configuration itself, a damaged database,
    # another program's database with a table of the server's name, one that another connection
    # keeps locked, a pipe.
    "history not a database": ("server:\n  port: {port}\nstorage:\n  database: {file}\n",
                               "{file}: storage.database: cannot open the database '{file}': " + NOT_A_DATABASE),
    "damaged history": ("server:\n  port: {port}\nstorage:\n  database: {damaged}\n",
                        "{file}: storage.database: cannot open the database '{damaged}': " + DAMAGED),
    "another program's history": ("server:\n  port: {port}\nstorage:\n  database: {foreign}\n",
                                  "{file}: storage.database: cannot open the database '{foreign}': " + FOREIGN),
    "locked history": ("server:\n  port: {port}\nstorage:\n  database: {locked}\n",
                       "{file}: storage.database: cannot open the database '{locked}': " + LOCKED),
    "history a pipe": ("server:\n  port: {port}\nstorage:\n  database: {pipe}\n",
                       "{file}: storage.database: cannot open the database '{pipe}': " + NOT_REGULAR),
    "quoted confidence": ("server:\n  port: {port}\nmodels:\n  confidence: \"0.5\"\n",
                          "{file}: models.confidence: must be a number, not '0.5'"),
}
# The same through the command line's options.
OPTIONS = {
    "--port 70000": ({"port": 70000}, "--port: must be a whole number from 1 to 65535, not 70000"),
    "--port held": ({"port": "{held}"}, "--port: port {held} is already in use (PID {held_pid})"),
}
# An upgrade takes its port from the default file or its option, never from the launch file; a
# default file whose port another program holds makes the status find no server to upgrade.
NOT_READ = {("upgrade", "own file", kind) for kind in ("port abc", "port 70000", "port held")}
NOT_READ.add(("upgrade", "default file", "port held"))

CASES = [(operation, where, kind)
         for operation in ("restart", "upgrade")
         for where in ("default file", "own file")
         for kind in KINDS
         if (operation, where, kind) not in NOT_READ and not (kind == "deleted" and where == "default file")]
CASES += [(operation, "default file", option) for operation in ("restart", "upgrade") for option in OPTIONS]


@pytest.fixture
def histories(config_dir):
    """History files that no server can use, by the name the configurations give them; the locked
    one stays locked until the test ends."""
    with locked(config_dir / "locked.db"):
        yield {"damaged": damaged_database(config_dir / "damaged.db"),
               "foreign": foreign_database(config_dir / "foreign.db"), "pipe": pipe(config_dir / "pipe.db"),
               "locked": config_dir / "locked.db"}


def answers(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/health", timeout=10) as reply:
        return json.load(reply)["server_id"] == "vantrel-anpr"


@pytest.mark.parametrize("operation, where, kind", CASES)
def test_an_unusable_configuration_keeps_the_server(daemon, launcher, pip, stand_ins, config_dir, only_ports,
                                                    histories, capsys, operation, where, kind):
    port = free_pair()
    only_ports.update({port, port + 1})
    default = config_dir / "server_config.yaml"
    default.write_text(f"server:\n  host: 127.0.0.1\n  port: {port}\n")
    spoilt = default
    if where == "own file":
        spoilt = config_dir / "site.yaml"
        spoilt.write_text(f"server:\n  host: 127.0.0.1\n  port: {port}\n")
    assert daemon.start_server(daemon=True, config_path=str(spoilt) if where == "own file" else None) is True
    [running] = launcher.starts()

    held = stand_ins.foreign()
    only_ports.add(held.port)
    values = {"port": port, "held": held.port, "held_pid": held.pid, "file": spoilt, **histories}
    options = {}
    if kind in OPTIONS:
        given, why = OPTIONS[kind]
        options = {name: int(str(value).format(**values)) for name, value in given.items()}
    else:
        text, why = KINDS[kind]
        if text is DELETED:
            spoilt.unlink()
        else:
            spoilt.write_text(text.format(**values))
    line = "Error: " + why.format(**values)
    capsys.readouterr()

    if operation == "restart":
        assert daemon.restart_server(**options) is False
        # Finding the server to replace reads the default file as every reader does, with the
        # loader's warning when it does not read.
        warned = f"Warning: {why.format(**values)}\n" if where == "default file" and why.startswith("Could not") else ""
        assert capsys.readouterr().out == (
            f"{warned}{line}\nServer not restarted: it keeps running (PID {running['pid']}).\n")
    else:
        assert daemon.upgrade_server(**options) is False
        assert capsys.readouterr().out.endswith(f"\n  {line}\n  Old server unchanged — no downtime.\n")
        assert pip() == []
    assert launcher.starts() == [running]
    assert daemon._is_process_alive(running["pid"]) and answers(port)


def test_model_settings_keep_no_start_and_only_a_load_could_refuse_pass_a_restart(daemon, launcher, config_dir,
                                                                                    only_ports, capsys):
    """A start goes on with model settings that no server can load (its server runs without models,
    which can be mended over the API); a restart replaces a server onto settings that only a load
    could refuse: listed models that are not cached and cannot be fetched, a whole confidence."""
    port = free_port()
    only_ports.add(port)
    default = config_dir / "server_config.yaml"
    default.write_text(f"server:\n  port: {port}\nmodels:\n  detector_model: bogus_fp32\n  confidence: '0.5'\n")
    assert daemon.start_server(daemon=True) is True
    default.write_text(f"server:\n  port: {port}\nmodels:\n  detector_model: v16_320p_fp32\n  ocr_version: v15\n"
                       "  ocr_model: v15_small_int8\n  confidence: 1\n")
    capsys.readouterr()
    assert daemon.restart_server() is True
    assert "Error" not in capsys.readouterr().out
    old, new = launcher.starts()
    assert not daemon._is_process_alive(old["pid"]) and answers(port)


def test_an_empty_file_and_the_environment_are_read_as_the_start_reads_them(daemon, launcher, config_dir,
                                                                             only_ports, monkeypatch, capsys):
    """An empty file is the built-in settings, over which the ANPR_ variables apply: a restart
    starts the new server on the variable's port, and refuses a variable's port that is none."""
    port = free_port()
    only_ports.add(port)
    (config_dir / "server_config.yaml").write_text("")
    monkeypatch.setenv("ANPR_PORT", str(port))
    assert daemon.start_server(daemon=True) is True
    assert daemon.restart_server() is True
    old, new = launcher.starts()
    assert new["argv"] == ["--host", "127.0.0.1", "--port", str(port)] and not daemon._is_process_alive(old["pid"])
    capsys.readouterr()
    monkeypatch.setenv("ANPR_THREADS", "0")
    assert daemon.restart_server() is False
    assert capsys.readouterr().out == (
        "Error: ANPR_THREADS: must be a whole number from 1 to 2147483647, not 0\n"
        f"Server not restarted: it keeps running (PID {new['pid']}).\n")
    assert launcher.starts() == [old, new] and answers(port)


def test_a_file_name_that_is_no_text_is_read_and_named(daemon, launcher, config_dir, only_ports, capsys):
    """A server launched on a file whose name is not UTF-8 starts and restarts on it, and a restart
    that the file refuses names it."""
    port = free_port()
    only_ports.add(port)
    own = os.fsencode(config_dir) + b"/site-\xff.yaml"
    with open(own, "w") as file:
        file.write(f"server:\n  host: 127.0.0.1\n  port: {port}\n")
    assert daemon.start_server(daemon=True, config_path=os.fsdecode(own)) is True
    assert daemon.restart_server() is True
    old, new = launcher.starts()
    assert new["argv"][-2:] == ["--config", os.fsdecode(own)] and not daemon._is_process_alive(old["pid"])

    with open(own, "w") as file:
        file.write(f"server:\n  port: {port}\n  threads: 0\n")
    capsys.readouterr()
    assert daemon.restart_server() is False
    # Printed lines show what is no UTF-8 as U+FFFD.
    assert capsys.readouterr().out == (
        f"Error: {own.decode(errors='replace')}: server.threads: must be a whole number from 1 to 2147483647, "
        f"not 0\nServer not restarted: it keeps running (PID {new['pid']}).\n")
    assert launcher.starts() == [old, new] and answers(port)


@pytest.mark.parametrize("history, why", [("the configuration", NOT_A_DATABASE), ("damaged", DAMAGED),
                                          ("foreign", FOREIGN), ("locked", LOCKED), ("pipe", NOT_REGULAR)])
def test_a_start_refuses_a_history_file_it_cannot_use(daemon, launcher, config_dir, only_ports, histories, capsys,
                                                      history, why):
    port = free_port()
    only_ports.add(port)
    default = config_dir / "server_config.yaml"
    path = histories.get(history, default)
    default.write_text(f"server:\n  port: {port}\nstorage:\n  database: {path}\n")
    capsys.readouterr()
    assert daemon.start_server(daemon=True) is False
    assert capsys.readouterr().out == f"Error: {default}: storage.database: cannot open the database '{path}': {why}\n"
    assert launcher.starts() == []

"""create_app, and the start-up and stop sequences run by serve() and by lifespan(app)."""

import asyncio
import contextlib
import socket
import sqlite3
import threading
import time

import pytest

import vantrel_anpr.vantrel_anpr_server_app as server
import vantrel_anpr.vantrel_anpr_server_config as config_module
from support.server_app import log_messages
from support.history_shapes import (DAMAGED, EARLIER_HISTORY, FOREIGN, LOCKED, NOT_A_DATABASE, NOT_REGULAR,
                                    damaged_database, database, foreign_database, locked, pipe, write_locked)
from vantrel_anpr.vantrel_anpr_server_db import ANPRDatabase


def test_create_app_without_configuration_reads_file_and_environment(home, monkeypatch):
    (home / ".vantrel").mkdir()
    (home / ".vantrel" / "server_config.yaml").write_text("health:\n  interval: 7\n")
    monkeypatch.setenv("ANPR_THREADS", "3")
    app = server.create_app()
    assert (app.threads, app.health_enabled, app.health_interval, app.health_max_failures) == (3, True, 7, 3)
    assert server.executor._max_workers == 3


def test_create_app_keeps_the_given_configuration(config):
    del config["server"]["threads"]
    del config["health"]
    app = server.create_app(config)
    assert server.state.config is config
    assert (app.threads, app.health_enabled, app.health_interval, app.health_max_failures) == (4, True, 30, 3)
    assert app.max_body_bytes == 64 * 1024 * 1024


@pytest.mark.parametrize("change, error", [
    (lambda c: c.pop("server"), KeyError),
    (lambda c: c["server"].update(threads=0), ValueError),
    (lambda c: c["server"].update(max_body_mb=-1), ValueError),
])
def test_create_app_refuses(config, change, error):
    change(config)
    with pytest.raises(error):
        server.create_app(config)


@pytest.mark.parametrize("port", [70000, 65536, -1, 2**70, "8000", 8000.0])
def test_serve_takes_a_port_as_socket_bind_does(config, models, port):
    """A port that a socket cannot bind is refused with socket.bind's own error, before start-up."""
    with socket.socket() as plain, pytest.raises((OverflowError, TypeError)) as expected:
        plain.bind(("127.0.0.1", port))
    app = server.create_app(config)
    raised = []
    serving = threading.Thread(target=lambda: raised.append(pytest.raises(Exception, app.serve, "127.0.0.1", port)))
    serving.start()
    while serving.is_alive() and not app.serving:
        time.sleep(0.01)
    if app.serving:
        bound = app.port
        app.shutdown()
        serving.join()
        pytest.fail(f"served on port {bound}")
    serving.join()
    (error,) = raised
    assert (type(error.value), str(error.value)) == (type(expected.value), str(expected.value))
    assert not any(m.startswith("Loading detector") for m in log_messages())


# Values as a configuration file writes them, for the settings that create_app converts.
CREATE_APP_VALUES = [("threads", text) for text in ("2", "true", "false", "'4'", "4.0", "0", "2147483648", "null")]
CREATE_APP_VALUES += [("max_body_mb", text) for text in ("1", "0.5", "true", "false", "'5'", ".inf", "-1", "null",
                                                         "100000000000000000000000")]


@pytest.mark.parametrize("key, text", CREATE_APP_VALUES)
def test_the_start_check_refuses_what_create_app_refuses(home, tmp_path, key, text):
    """A restart's check of the new server's configuration refuses a value exactly when create_app
    would fail on it."""
    path = tmp_path / "server_config.yaml"
    path.write_text(f"server:\n  {key}: {text}\n")
    try:
        server.create_app(config_module.load_config(str(path)))
        created = True
    except Exception:
        created = False
    try:
        config_module._check_start_config(str(path))
        checked = True
    except ValueError:
        checked = False
    assert checked == created


def shaped(kind, path, stack):
    """The history file of each kind at `path`; a locked one stays so until `stack` closes."""
    if kind == "empty":
        path.write_bytes(b"")
    elif kind == "not a database":
        path.write_bytes(b"server:\n  port: 8000\n")
    elif kind == "the server's":
        ANPRDatabase(str(path))
    elif kind == "the server's, earlier":
        database(path, EARLIER_HISTORY)
    elif kind.startswith("the server's, earlier") and kind.endswith("under a brief write lock"):
        database(path, EARLIER_HISTORY)
        if "WAL" in kind:
            sqlite3.connect(path).execute("PRAGMA journal_mode=WAL").fetchall()
        threading.Timer(0.5, stack.enter_context(write_locked(path)).close).start()
    elif kind == "the server's, WAL":
        ANPRDatabase(str(path))
        writer = stack.enter_context(contextlib.closing(sqlite3.connect(path)))
        writer.execute("PRAGMA journal_mode=WAL")
        writer.execute("INSERT INTO watchlist (plate, created_at) VALUES ('WAL1', 'now')")
        writer.commit()  # the connection stays: the -wal and -shm files with it
    elif kind == "another program's":
        database(path, "CREATE TABLE cars (id INTEGER PRIMARY KEY, plate TEXT); INSERT INTO cars (plate) VALUES ('X')")
    elif kind == "another program's detections":
        foreign_database(path)
    elif kind == "detections short of columns":
        database(path, "CREATE TABLE detections (id INTEGER PRIMARY KEY, timestamp TEXT)")
    elif kind == "damaged":
        damaged_database(path)
    elif kind == "locked":
        stack.enter_context(locked(path))
    elif kind == "released within the busy wait":
        threading.Timer(0.5, stack.enter_context(locked(path)).close).start()
    elif kind == "a pipe":
        pipe(path)
    elif kind == "a link to /dev/null":
        path.symlink_to("/dev/null")


def usable(path):
    """Whether the server can keep its history there: open it, store a recognition and read it."""
    try:
        db = ANPRDatabase(str(path))
        row = db.add_detection(["AB1"], [90], [[0, 0, 1, 1]], 1.0, 0.5, 0.5)
        return db.get_detection(row)["plates"] == ["AB1"]
    except sqlite3.Error:
        return False


# Each shape of history file, and what SQLite says of it when the server cannot use it.
HISTORY_FILES = [("missing", None), ("empty", None), ("the server's", None), ("the server's, earlier", None),
                 ("the server's, WAL", None), ("another program's", None), ("released within the busy wait", None),
                 ("the server's, earlier, under a brief write lock", None),
                 ("the server's, earlier, WAL, under a brief write lock", None),
                 ("not a database", NOT_A_DATABASE), ("damaged", DAMAGED), ("another program's detections", FOREIGN),
                 ("detections short of columns", "table detections has no column named num_plates"),
                 ("locked", LOCKED), ("a pipe", NOT_REGULAR), ("a link to /dev/null", NOT_REGULAR)]


@pytest.mark.parametrize("kind, fault", HISTORY_FILES, ids=[kind for kind, _ in HISTORY_FILES])
def test_the_start_check_refuses_a_history_file_the_server_cannot_use(home, tmp_path, kind, fault):
    """The check tries the history file as the server will: it refuses it, with SQLite's words, exactly
    when the server could not keep its history there, and leaves it as it was."""
    path = tmp_path / "history.db"
    config = tmp_path / "server_config.yaml"
    config.write_text(f"storage:\n  database: {path}\n")
    with contextlib.ExitStack() as stack:
        shaped(kind, path, stack)
        before = path.read_bytes() if path.is_file() else None
        try:
            config_module._check_start_config(str(config))
            refused = None
        except ValueError as error:
            refused = str(error)
        assert (path.read_bytes() if path.is_file() else None) == before
        assert refused == (fault and f"{config}: storage.database: cannot open the database '{path}': {fault}")
        assert usable(path) == (fault is None)
        if kind == "another program's":
            assert sqlite3.connect(path).execute("SELECT plate FROM cars").fetchall() == [("X",)]


@pytest.mark.parametrize("journal", ["rollback journal", "WAL"])
def test_the_server_upgrades_an_earlier_history_once_a_brief_write_lock_is_released(tmp_path, journal):
    """Another connection in the middle of a write (the running server's, say) when the server
    starts on its earlier history: the set-up waits for it, then adds what the file lacks."""
    path = tmp_path / "history.db"
    database(path, EARLIER_HISTORY)
    if journal == "WAL":
        sqlite3.connect(path).execute("PRAGMA journal_mode=WAL").fetchall()
    with write_locked(path) as holder:
        threading.Timer(0.5, holder.close).start()
        db = ANPRDatabase(str(path))
    assert db.get_detection(1)["plates"] == ["OLD1"]
    assert db.get_detection(db.add_detection(["AB1"], [90], [[0, 0, 1, 1]], 1.0, 0.5, 0.5))["plates"] == ["AB1"]


@pytest.mark.parametrize("section, passing, refused", [
    # The monitor waits float(interval) seconds between checks, or for ever for none (a key left empty).
    ("interval", ["null", "", "'5'", "true", "0.5", ".inf", "100000000000000000000000"],
     ["0", "-1", "'abc'", "false"]),
    # It compares its count of failures with float(max_failures), with 3 for none.
    ("max_failures", ["3", "true", "2.5", "'3'", "null", ""], ["'abc'", "''"]),
])
def test_the_start_check_takes_health_settings_as_the_monitor_does(home, tmp_path, section, passing, refused):
    path = tmp_path / "server_config.yaml"
    outcomes = {}
    for enabled in ("true", "false"):
        for text in passing + refused:
            path.write_text(f"health:\n  enabled: {enabled}\n  {section}: {text}\n")
            try:
                config_module._check_start_config(str(path))
                outcomes[enabled, text] = True
            except ValueError as error:
                assert f"health.{section}: must be" in str(error)
                outcomes[enabled, text] = False
    # A monitor that is off reads neither.
    assert outcomes == {(enabled, text): enabled == "false" or text in passing
                        for enabled in ("true", "false") for text in passing + refused}


def test_failed_start_up_still_runs_the_stop_sequence(config, models):
    del config["storage"]
    app = server.create_app(config)
    with pytest.raises(KeyError, match="storage"):
        app.serve("127.0.0.1", 0)
    messages = log_messages()
    assert not any(m.startswith("Loading detector") for m in messages)  # it failed before the models
    assert messages[-1] == "Server shutting down"
    assert server.executor._shutdown and not app.serving


def test_missing_model_key_fails_after_the_database(config, models, home):
    del config["models"]["region"]
    app = server.create_app(config)
    with pytest.raises(KeyError):
        app.serve("127.0.0.1", 0)
    assert (home / ".vantrel" / "server_history.db").is_file()
    assert log_messages()[-1] == "Server shutting down"


def test_lifespan_runs_both_sequences(config, models, home):
    config["storage"]["database"] = str(home / "new" / "folder" / "history.db")
    config["health"]["enabled"] = True
    app = server.create_app(config)

    async def run():
        async with server.lifespan(app):
            assert server.state.db is not None and server.state.detector is not None
            assert server.health_monitor is not None
            return log_messages()

    during = asyncio.run(run())
    assert any(m.startswith("Server ready on 127.0.0.1:8000 (threads=4, backend=cpu)") for m in during)
    assert (home / "new" / "folder" / "history.db").is_file()
    assert (home / ".vantrel" / "logs").is_dir() and (home / ".vantrel" / "results").is_dir()
    assert log_messages()[-1] == "Server shutting down"
    assert not server.health_monitor._thread.is_alive()


def test_every_stop_step_runs_when_one_fails(config, models, monkeypatch):
    async def failing_shutdown():
        raise RuntimeError("MCP shutdown failed")

    monkeypatch.setattr(server, "_mcp_shutdown", failing_shutdown)
    app = server.create_app(config)

    async def run():
        async with server.lifespan(app):
            pass

    with pytest.raises(RuntimeError, match="MCP shutdown failed"):
        asyncio.run(run())
    assert log_messages()[-1] == "Server shutting down"
    assert server.executor._shutdown


def test_start_up_error_of_the_mcp_manager_ends_start_up(config, models, monkeypatch):
    async def failing_startup():
        raise ValueError("MCP start failed")

    monkeypatch.setattr(server, "_mcp_startup", failing_startup)
    app = server.create_app(config)
    with pytest.raises(ValueError, match="MCP start failed"):
        app.serve("127.0.0.1", 0)
    assert log_messages()[-1] == "Server shutting down" and not app.serving

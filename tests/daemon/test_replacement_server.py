"""The server that a restart or an upgrade starts in the place of a running one: whether a server
already runs is judged on the port the new server binds, and the new server runs in the old one's
working folder, wherever the command is run from."""

import os

import pytest

from support.ports import free_pair, free_port


def set_config(config_dir, port, more=""):
    (config_dir / "server_config.yaml").write_text(f"server:\n  host: 127.0.0.1\n  port: {port}\n" + more)


# Another server of this system ("other") listens on the default file's port; the operation is
# given another port. Besides it run the server to replace ("old", started on a port of its own,
# named by the pid file), or, with no server marked as the current configuration's, a "third"
# server elsewhere or on the port given. Which servers the operation ends, and whether a new
# server then serves the given port.
ON_THE_FILES_PORT = [
    ("restart", "old", {"old"}, True),
    ("restart", "third", set(), True),
    ("restart", "third on the port", set(), False),
    # The upgrade replaces the server that the status reports, by design: the one on the file's port.
    ("upgrade", "old", {"other"}, True),
]


@pytest.mark.parametrize("operation, running, ended, started", ON_THE_FILES_PORT,
                         ids=["restart", "restart-no-target", "restart-port-served", "upgrade"])
def test_a_server_on_the_default_files_port_is_no_server_on_the_given_port(
        daemon, launcher, pip, stand_ins, config_dir, only_ports, capsys, operation, running, ended, started):
    other = stand_ins.start()
    set_config(config_dir, other.port)
    servers = {"other": (other.pid, other.port)}
    if running == "old":
        port = free_port()
        assert daemon._start_daemon("127.0.0.1", port) is True
        servers["old"] = (launcher.starts()[-1]["pid"], port)
    else:
        third = stand_ins.start()
        servers["third"] = (third.pid, third.port)
        # The pid file names a live process that is no server: no server is marked as current.
        (config_dir / "server.pid").write_text(str(os.getpid()))
    # Chosen once the servers listen, so that it is none of theirs.
    new_port = servers["third"][1] if running == "third on the port" else free_pair()
    only_ports.update({new_port, new_port + 1, *(port for _, port in servers.values())})
    launched = len(launcher.starts())
    capsys.readouterr()

    if operation == "restart":
        assert daemon.restart_server(port=new_port) is started
    else:
        assert daemon.upgrade_server(port=new_port) is True
    out = capsys.readouterr().out
    new = launcher.starts()[launched:]
    if started:
        assert new[-1]["argv"] == ["--host", "127.0.0.1", "--port", str(new_port)]
        assert daemon._find_pid_on_port(new_port) == new[-1]["pid"]
    else:
        assert new == []
        assert out.endswith(f"Server already running (PID: {servers['third'][0]})\n"
                            f"URL: http://127.0.0.1:{new_port}\n")
    assert {name for name, (pid, _) in servers.items() if not daemon._is_process_alive(pid)} == ended


# Run from another folder than the old server's: with a configuration that holds no relative
# path; with a relative history that the folder the command runs in could not hold (a file stands
# where its folder would be); with a configuration file that the caller names by a relative path
# (the caller's file, in the caller's folder).
FROM_ANOTHER_FOLDER = [
    ("restart", "plain"),
    ("restart", "relative history"),
    ("restart", "caller's relative file"),
    ("upgrade", "plain"),
    ("upgrade", "relative history"),
]


@pytest.mark.parametrize("operation, case", FROM_ANOTHER_FOLDER)
def test_the_new_server_runs_in_the_old_ones_folder(daemon, launcher, pip, config_dir, tmp_path, only_ports,
                                                   monkeypatch, operation, case):
    port = free_pair()
    only_ports.update({port, port + 1})
    set_config(config_dir, port, "storage:\n  database: data/history.db\n" if case == "relative history" else "")
    old_folder, command_folder = tmp_path / "old", tmp_path / "elsewhere"
    old_folder.mkdir()
    command_folder.mkdir()
    if case == "relative history":
        (command_folder / "data").write_text("")
    monkeypatch.chdir(old_folder)
    assert daemon.start_server(daemon=True) is True
    monkeypatch.chdir(command_folder)
    options = {}
    if case == "caller's relative file":
        (command_folder / "site.yaml").write_text(f"server:\n  host: 127.0.0.1\n  port: {port}\n")
        options["config_path"] = "site.yaml"

    if operation == "restart":
        assert daemon.restart_server(**options) is True
    else:
        assert daemon.upgrade_server() is True
    old, *new = launcher.starts()
    assert len(new) == (1 if operation == "restart" else 2)  # the upgrade's temporary server too
    assert [start["cwd"] for start in new] == [str(old_folder)] * len(new)
    assert not daemon._is_process_alive(old["pid"])
    if options:
        assert new[0]["argv"][-2:] == ["--config", str(command_folder / "site.yaml")]

"""Server identity, the pid file and the discovery of running servers, with the server table."""

import pytest


def set_port(config_dir, port, host="127.0.0.1"):
    (config_dir / "server_config.yaml").write_text(f"server:\n  host: '{host}'\n  port: {port}\n")


def test_a_foreign_listener_is_not_ours(daemon, stand_ins, only_ports):
    foreign = stand_ins.foreign()
    only_ports.add(foreign.port)
    assert daemon._query_health(foreign.port) is None
    assert daemon._is_anpr_server(foreign.port) is False
    assert daemon._query_version("127.0.0.1", foreign.port) == "unknown"
    assert daemon.find_all_servers() == []


@pytest.mark.parametrize("reply", ['{"server_id": "other-product"}', '{"server_id": null}'])
def test_other_health_replies_are_not_ours(daemon, stand_ins, only_ports, reply):
    server = stand_ins.start(reply=reply)
    only_ports.add(server.port)
    assert daemon._query_health(server.port)["status"] == "ok"
    assert daemon._is_anpr_server(server.port) is False
    assert daemon.find_all_servers() == []


def test_a_stand_in_server_is_listed(daemon, stand_ins, only_ports, config_dir):
    server = stand_ins.start()
    only_ports.add(server.port)
    set_port(config_dir, server.port)
    assert daemon._is_anpr_server(server.port) is True
    assert daemon._query_health(server.port)["server_id"] == "vantrel-anpr"
    assert daemon._query_version("127.0.0.1", server.port) == "1.2.3"
    [found] = daemon.find_all_servers()
    assert list(found) == ["pid", "port", "version", "uptime", "uptime_str", "ours"]
    assert (found["pid"], found["port"], found["version"], found["ours"]) == (server.pid, server.port, "1.2.3", True)
    assert found["uptime_str"].endswith("s")


def test_a_reply_without_version_and_uptime(daemon, stand_ins, only_ports):
    server = stand_ins.start(reply='{"version": null, "uptime": null}')
    only_ports.add(server.port)
    [found] = daemon.find_all_servers()
    assert (found["version"], found["uptime"], found["uptime_str"]) == ("?", 0, "0s")
    assert daemon._query_version("127.0.0.1", server.port) == "unknown"


def test_ours_follows_the_pid_file(daemon, stand_ins, only_ports, config_dir):
    first, second = stand_ins.start(), stand_ins.start()
    only_ports.update({first.port, second.port})
    pid_file = daemon.get_pid_file()
    assert pid_file == config_dir / "server.pid"

    def marked():
        return {s["port"]: s["ours"] for s in daemon.find_all_servers()}

    set_port(config_dir, first.port)
    pid_file.write_text(str(second.pid))
    assert daemon._read_our_pid() == second.pid
    assert marked() == {first.port: False, second.port: True}
    pid_file.write_text("4242")  # names a process that listens nowhere
    assert marked() == {first.port: False, second.port: False}
    pid_file.write_text("abc")  # no number: the configured port decides
    assert daemon._read_our_pid() is None
    assert marked() == {first.port: True, second.port: False}
    pid_file.unlink()
    assert daemon._read_our_pid() is None
    set_port(config_dir, second.port)
    assert marked() == {first.port: False, second.port: True}


def test_server_table_bytes(daemon, capsys):
    servers = [
        {"pid": 4242, "port": 8000, "version": "1.2.3", "uptime": 3725, "uptime_str": "1h 2m", "ours": True},
        {"pid": 5151, "port": 8001, "version": "1.2.3-rc.1+build", "uptime": 5, "uptime_str": "5s",
         "ours": False},
    ]
    daemon._print_server_table(servers)
    assert capsys.readouterr().out == (
        "\n"
        "  #   PID      Port    Version    Uptime    \n"
        "  1   4242     8000    1.2.3      1h 2m      * (current)\n"
        "  2   5151     8001    1.2.3-rc.1+build 5s         \n"
        "\n"
        "2 ANPR server(s) running. * = matches current config.\n")
    daemon._print_server_table(servers[1:])
    assert capsys.readouterr().out.endswith("\n1 ANPR server(s) running.\n")
    daemon._print_server_table([])
    assert capsys.readouterr().out == "\n  #   PID      Port    Version    Uptime    \n\n0 ANPR server(s) running.\n"

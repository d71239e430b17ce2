"""`vt-anpr server` dispatch: the usage text, the dependency message, the host check, and the
daemon operations each sub-command calls (against a recording stand-in daemon)."""

import subprocess
import sys

import pytest

from support.child_process import child_env, vt_anpr_command
from vantrel_anpr.vantrel_anpr_cli import _SERVER_HELP

NO_DAEMON = "sys.modules['vantrel_anpr.vantrel_anpr_server_daemon'] = None; "


def vt_anpr(*args, prelude="", cwd, env=None):
    return subprocess.run(vt_anpr_command(*args, prelude=prelude), cwd=cwd, env=child_env(**(env or {})),
                          capture_output=True, text=True, timeout=60)


def test_server_alone_prints_the_usage_text_even_without_the_daemon(tmp_path):
    done = vt_anpr("server", prelude=NO_DAEMON, cwd=tmp_path)
    assert (done.returncode, done.stdout, done.stderr) == (0, _SERVER_HELP + "\n", "")


@pytest.mark.parametrize("args", [["server", "health"], ["server", "status"], ["server", "start", "--host", "8080"]])
def test_missing_daemon_gives_the_dependency_message(tmp_path, args):
    done = vt_anpr(*args, prelude=NO_DAEMON, cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == ("Error: Server dependencies not installed: import of "
                           "vantrel_anpr.vantrel_anpr_server_daemon halted; None in sys.modules\n"
                           "Install with: pip install vantrel-anpr\n")


def test_daemon_without_an_operation_names_it(run, monkeypatch, daemon):
    module = sys.modules["vantrel_anpr.vantrel_anpr_server_daemon"]
    monkeypatch.delattr(module, "upgrade_server")
    status, out, _, _ = run("server", "list")
    assert status == 0
    assert out == ("Error: Server dependencies not installed: cannot import name 'upgrade_server' from "
                   "'vantrel_anpr.vantrel_anpr_server_daemon'\nInstall with: pip install vantrel-anpr\n")
    assert daemon.calls == []


START_REFUSAL = ("\n✗ Invalid --host value: {q}\n"
                 "   '{h}' looks like a port number, not a hostname.\n"
                 "   Did you mean: vt-anpr server start --port {h} ?\n"
                 "   Valid --host examples: 127.0.0.1, localhost, 0.0.0.0, 192.168.1.10\n")


@pytest.mark.parametrize("command, host, out", [
    ("start", "8080", START_REFUSAL.format(q="'8080'", h="8080")),
    ("start", " 8080 ", START_REFUSAL.format(q="' 8080 '", h=" 8080 ")),
    ("start", "８０８０", START_REFUSAL.format(q="'８０８０'", h="８０８０")),  # full-width digits
    ("start", "\t80", START_REFUSAL.format(q="'\\t80'", h="\t80")),
    ("restart", "9000", "\n✗ Invalid --host: '9000'. Did you mean --port 9000?\n"),
    ("upgrade", "9000", "\n✗ Invalid --host: '9000'. Did you mean --port 9000?\n"),
])
def test_port_given_as_host_is_refused(run, daemon, command, host, out):
    assert run("server", command, "--host", host)[:2] == (0, out)
    assert daemon.operations() == []


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost", "0.0.0.0", "", "  ", "8080a", "::1"])
def test_hosts_that_pass_go_on_as_typed(run, daemon, host):
    assert run("server", "start", "--host", host)[:2] == (0, "")
    assert daemon.calls == [("start_server", {"host": host, "port": None, "daemon": False, "threads": None,
                                              "config_path": None})]


@pytest.mark.parametrize("args, call", [
    (["start"], ("start_server", {"host": None, "port": None, "daemon": False, "threads": None, "config_path": None})),
    (["start", "-d", "--port", "8001", "--workers", "8", "--config", "c.yaml"],
     ("start_server", {"host": None, "port": 8001, "daemon": True, "threads": 8, "config_path": "c.yaml"})),
    (["stop"], ("stop_server", {"force": False, "target_port": None, "target_pid": None, "stop_all": False})),
    (["stop", "--all"], ("stop_server", {"force": False, "target_port": None, "target_pid": None, "stop_all": True})),
    (["stop", "-f", "--port", "8001", "--pid", "42"],
     ("stop_server", {"force": True, "target_port": 8001, "target_pid": 42, "stop_all": False})),
    (["restart", "--threads", "8"], ("restart_server", {"host": None, "port": None, "threads": 8})),
    (["upgrade", "--host", "0.0.0.0", "--port", "9000", "--pip-args", "--pre -q"],
     ("upgrade_server", {"host": "0.0.0.0", "port": 9000, "pip_args": "--pre -q"})),
])
def test_lifecycle_sub_commands_call_the_daemon(run, daemon, args, call):
    assert run("server", *args)[:2] == (0, "")
    assert daemon.calls == [call]


def test_daemon_results_do_not_change_the_exit_status(run, daemon, monkeypatch):
    module = sys.modules["vantrel_anpr.vantrel_anpr_server_daemon"]
    monkeypatch.setattr(module, "stop_server", lambda **kw: print("Server is not running") or False)
    assert run("server", "stop")[:2] == (0, "Server is not running\n")


def test_unhandled_daemon_failure_reaches_the_top_level(run, daemon, monkeypatch):
    module = sys.modules["vantrel_anpr.vantrel_anpr_server_daemon"]

    def fail(**kwargs):
        raise RuntimeError("port in use")
    monkeypatch.setattr(module, "start_server", fail)
    assert run("server", "start")[:2] == (1, "Error: port in use\n")


def test_list(run, daemon):
    assert run("server", "list")[:2] == (0, "\nNo ANPR servers running.\n")
    daemon.servers = [{"pid": 1, "port": 8000}, {"pid": 2, "port": 8001}]
    assert run("server", "list")[:2] == (0, "<table of 2>\n")
    assert daemon.calls[-1] == ("_print_server_table", {"servers": daemon.servers})
    assert daemon.operations() == ["find_all_servers", "find_all_servers", "_print_server_table"]

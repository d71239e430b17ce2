"""Listening ports through the socket tools, liveness and ending of processes, uptime texts."""

import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

SS_LINES = ("State  Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n"
            "LISTEN 0      4096   127.0.0.53%lo:53    0.0.0.0:*     users:((\"systemd-resolve\",pid=612,fd=14))\n")
NETSTAT_LINES = ("Active Internet connections (only servers)\n"
                 "Proto Recv-Q Send-Q Local Address           Foreign Address         State       PID/Program name\n"
                 "tcp        0      0 0.0.0.0:8000            0.0.0.0:*               LISTEN      4242/server\n")
LSOF_LINES = ("COMMAND  PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n"
              "server  4242 user    7u  IPv4 0x1234      0t0  TCP *:8000 (LISTEN)\n")
WINDOWS_LINES = ("\r\nActive Connections\r\n\r\n"
                 "  Proto  Local Address          Foreign Address        State           PID\r\n"
                 "  TCP    0.0.0.0:8000           0.0.0.0:0              LISTENING       4242\r\n"
                 "  TCP    127.0.0.1:8000         127.0.0.1:50000        ESTABLISHED     4242\r\n"
                 "  TCP    [::]:8000              [::]:0                 LISTENING       4242\r\n"
                 "  UDP    0.0.0.0:5353           *:*                                    1234\r\n")


@pytest.mark.parametrize("tools_given, listed, order", [
    ({"ss": (SS_LINES, 0)}, [(53, 612)], ["ss"]),
    ({"ss": ("State Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n", 0),
      "lsof": (LSOF_LINES, 0)}, [], ["ss"]),
    ({"ss": ("", 1), "netstat": (NETSTAT_LINES, 0)}, [(8000, 4242)], ["ss", "netstat"]),
    ({"ss": (" \n\t", 0), "netstat": (NETSTAT_LINES, 0)}, [(8000, 4242)], ["ss", "netstat"]),
    ({"netstat": (NETSTAT_LINES, 0)}, [(8000, 4242)], ["netstat"]),
    ({"ss": ("", 1), "netstat": ("", 1), "lsof": (LSOF_LINES, 0)}, [(8000, 4242)], ["ss", "netstat", "lsof"]),
    ({"lsof": (LSOF_LINES, 0)}, [(8000, 4242)], ["lsof"]),
    ({"ss": ("", 1), "netstat": ("", 1), "lsof": (LSOF_LINES, 1)}, [], ["ss", "netstat", "lsof"]),
    ({}, [], []),
])
def test_linux_listing_falls_back_from_ss_to_netstat_to_lsof(daemon, tools, tools_given, listed, order):
    for name, (output, status) in tools_given.items():
        tools.add(name, output, status)
    assert daemon._list_listening_ports() == listed
    assert [call.split()[0] for call in tools.called()] == order
    if order:
        assert tools.called()[0] in ("ss [-tlnp]", "netstat [-tlnp]", "lsof [-nP] [-iTCP] [-sTCP:LISTEN]")


def test_a_hanging_ss_counts_as_failed(daemon, tools):
    tools.add("ss", sleep=60)
    tools.add("netstat", NETSTAT_LINES)
    assert daemon._list_listening_ports() == [(8000, 4242)]


def test_port_lookups_match_whole_ports(daemon, tools):
    tools.add("ss", NETSTAT_LINES)
    assert daemon._find_pid_on_port(8000) == 4242
    assert daemon._find_pid_on_port(80) is None
    assert daemon._find_pid_on_port(800) is None
    assert daemon._port_for_pid(4242) == 8000
    assert daemon._port_for_pid(4243) is None


def test_macos_reads_lsof_only(daemon, tools, monkeypatch):
    monkeypatch.setattr(daemon.platform, "system", lambda: "Darwin")
    tools.add("ss", SS_LINES)
    tools.add("lsof", LSOF_LINES + LSOF_LINES.splitlines()[1] + "\n")
    assert daemon._list_listening_ports() == [(8000, 4242)]
    assert daemon._lsof_listeners() == [(8000, 4242), (8000, 4242)]
    assert all(call.startswith("lsof") for call in tools.called())


def test_windows_tools(daemon, tools, monkeypatch):
    monkeypatch.setattr(daemon.platform, "system", lambda: "Windows")
    tools.add("netstat", WINDOWS_LINES)
    tools.add("tasklist", "INFO: No tasks are running which match the specified criteria.\r\n")
    tools.add("taskkill", "SUCCESS\r\n")
    assert daemon._list_listening_ports() == [(8000, 4242)]
    assert daemon._find_pid_on_port(8000) == 4242
    assert daemon._find_pid_on_port(80) is None
    assert daemon._find_pid_on_port(800) is None
    assert daemon._is_process_alive(4242) is False
    daemon._kill_pid(4242)
    daemon._kill_pid_with_signal(4242, force=True)
    daemon._kill_pid_with_signal(4242)  # gone after the request to close: no forced end
    assert tools.called() == [
        "netstat [-ano]", "netstat [-ano]", "netstat [-ano]", "netstat [-ano]",
        "tasklist [/FI] [PID eq 4242]",
        "taskkill [/F] [/PID] [4242]",
        "taskkill [/F] [/PID] [4242]",
        "taskkill [/PID] [4242]", "tasklist [/FI] [PID eq 4242]",
    ]
    tools.add("tasklist", "server.exe                    4242 Console                    1     10,000 K\r\n")
    assert daemon._is_process_alive(4242) is True


def test_windows_liveness_without_tasklist_is_an_error(daemon, tools, monkeypatch):
    monkeypatch.setattr(daemon.platform, "system", lambda: "Windows")
    with pytest.raises(FileNotFoundError):
        daemon._is_process_alive(4242)


@pytest.mark.parametrize("seconds, text", [
    (0, "0s"), (42.3, "42s"), (59, "59s"), (59.6, "60s"), (60, "1m"), (90, "2m"), (150, "2m"),
    (300, "5m"), (3599, "60m"), (3600, "1h"), (3660, "1h 1m"), (3725, "1h 2m"), (7200, "2h"),
    (86400, "1d"), (86400 + 3600 + 60, "1d 1h"), (2 * 86400, "2d"), (0.5, "0s"), (1.5, "2s"),
])
def test_uptime_text(daemon, seconds, text):
    assert daemon._fmt_uptime(seconds) == text


def test_liveness_of_processes(daemon):
    assert daemon._is_process_alive(os.getpid()) is True
    for pid in (0, -1, 2 ** 40):
        assert daemon._is_process_alive(pid) is False
    ended = subprocess.Popen(["true"])
    ended.wait()
    assert daemon._is_process_alive(ended.pid) is False
    zombie = subprocess.Popen(["sleep", "30"])
    os.kill(zombie.pid, signal.SIGKILL)
    os.waitid(os.P_PID, zombie.pid, os.WEXITED | os.WNOWAIT)  # ended, not yet collected
    assert daemon._is_process_alive(zombie.pid) is False
    zombie.wait()
    start = time.monotonic()
    daemon._kill_pid(ended.pid)
    daemon._kill_pid_with_signal(ended.pid)
    assert time.monotonic() - start < 5


# Run as nobody: loads the daemon module straight from its folder (the package front needs
# libraries that another user may not be able to read), then runs the given code.
AS_NOBODY = """
import sys, types
package = types.ModuleType("vantrel_anpr")
package.__path__ = [sys.argv[1]]
sys.modules["vantrel_anpr"] = package
from vantrel_anpr import vantrel_anpr_server_daemon as d
pid = int(sys.argv[2])
"""


def run_as_nobody(daemon, code, pid):
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.skip("running a check as another user needs root and setpriv")
    run = subprocess.run(
        ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", sys.executable, "-c",
         AS_NOBODY + code, os.path.dirname(daemon.__file__), str(pid)],
        capture_output=True, text=True, timeout=60, env=dict(os.environ, HOME="/nonexistent"))
    if "ImportError" in run.stderr or "ModuleNotFoundError" in run.stderr:
        pytest.skip("this interpreter cannot load the module as another user: " + run.stderr[-200:])
    assert run.returncode == 0, run.stderr
    return run.stdout.strip()


def test_a_process_of_another_user_is_alive(daemon):
    # The check runs as nobody, which may not signal a process of root.
    target = subprocess.Popen(["sleep", "30"])
    try:
        assert run_as_nobody(daemon, "print(d._is_process_alive(pid))", target.pid) == "True"
    finally:
        target.kill()
        target.wait()


def test_kill_with_signal(daemon, children):
    polite = children.start(["sleep", "30"])
    daemon._kill_pid_with_signal(polite.pid)
    assert polite.wait(timeout=5) == -signal.SIGTERM
    forced = children.start(["sleep", "30"])
    daemon._kill_pid_with_signal(forced.pid, force=True)
    assert forced.wait(timeout=5) == -signal.SIGKILL

"""`vt-anpr server status` against a stand-in server, and `vt-anpr server logs`."""

import os
import signal
import subprocess
import sys
import time

import pytest

from support.child_process import child_env, vt_anpr_command
from support.http_double import Reply
from support.ports import free_port

HEALTH = {"status": "ok", "server_id": "vantrel-anpr", "version": "1.3.0", "sdk_version": "1.3.0",
          "detector_version": "v16", "ocr_version": "v16", "region": "univ", "threads": 4,
          "requests_served": 12, "errors": 1, "uptime": 4000.0, "mmc_available": True,
          "health_check": {"healthy": True, "memory_mb": 411.6}}
USAGE = {"available": True, "mmc_calls_today": 12, "mmc_daily_limit": 100, "mmc_remaining": 88}

RUNNING = "Server running (PID: 4242)\n  URL: {url}\n"
FULL = ("  Version:  1.3.0\n"
        "  Detector: v16 (1.3.0)\n"
        "  OCR:      v16\n"
        "  Region:   univ\n"
        "  Threads:  4\n"
        "  Requests: 12\n"
        "  Errors:   1\n"
        "  Uptime:   1.1h\n"
        "  Health:   OK\n"
        "  Memory:   412 MB\n")


@pytest.fixture
def running(daemon, api):
    daemon.status.update(running=True, pid=4242, url=api.url)
    return api


def with_changes(reply, **changes):
    reply = dict(reply)
    for key, value in changes.items():
        if value is KeyError:
            reply.pop(key)
        else:
            reply[key] = value
    return reply


def test_not_running(run, daemon):
    assert run("server", "status")[:2] == (0, "Server is not running\n  Installed version: 1.3.0\n"
                                              "  Start with: vt-anpr server start --daemon\n")
    assert daemon.operations() == ["get_status", "get_installed_version"]


@pytest.mark.parametrize("health, usage, tail, paths", [
    (HEALTH, Reply.json(USAGE), FULL + "  MMC:      Available (12/100 today, 88 remaining)\n",
     ["/api/health", "/api/mmc/status"]),
    # the local back end sends no figures
    (HEALTH, Reply.json({"available": True, "backend": "local"}), FULL + "  MMC:      Available (0/0 today, 0 remaining)\n",
     ["/api/health", "/api/mmc/status"]),
    (HEALTH, Reply.json(USAGE, status=500), FULL + "  MMC:      Available (quota unknown)\n",
     ["/api/health", "/api/mmc/status"]),
    (HEALTH, Reply(200, b"[1]"), FULL + "  MMC:      Available (quota unknown)\n", ["/api/health", "/api/mmc/status"]),
    (with_changes(HEALTH, mmc_available=False), None, FULL + "  MMC:      Unavailable\n", ["/api/health"]),
    (with_changes(HEALTH, mmc_available=KeyError), None, FULL + "  MMC:      Unavailable\n", ["/api/health"]),
])
def test_running_server_report(run, running, health, usage, tail, paths):
    running.routes["/api/health"] = Reply.json(health)
    if usage:
        running.routes["/api/mmc/status"] = usage
    assert run("server", "status")[:2] == (0, RUNNING.format(url=running.url) + tail)
    assert running.paths() == paths
    assert running.requests[0].query == "detailed=true"
    assert {r.method for r in running.requests} == {"GET"}


def test_partial_reply_prints_every_unconditional_line(run, running):
    running.routes["/api/health"] = Reply.json({"region": None, "uptime": 59.6, "health_check": {"memory_mb": 0}})
    assert run("server", "status")[1] == RUNNING.format(url=running.url) + (
        "  Version:  ?\n  Detector: ? (?)\n  OCR:      ?\n  Region:   None\n  Threads:  ?\n  Requests: 0\n"
        "  Errors:   0\n  Uptime:   60s\n  Health:   UNHEALTHY\n  MMC:      Unavailable\n")


def test_version_mismatch_warning(run, running, daemon):
    running.routes["/api/health"] = Reply.json(with_changes(HEALTH, version="1.2.0", mmc_available=False))
    out = run("server", "status")[1]
    assert out.endswith("  MMC:      Unavailable\n\n  WARNING: Version mismatch!\n    Running server:    1.2.0\n"
                        "    Installed package: 1.3.0\n    Run: vt-anpr server upgrade\n")
    daemon.installed = "unknown"
    assert run("server", "status")[1].endswith("  MMC:      Unavailable\n")


@pytest.mark.parametrize("reply", [
    Reply.json({"detail": "x"}, status=503),  # error status
    Reply(200, b"<html>"),                    # not JSON
    Reply.json(["not", "an", "object"]),
    Reply.json({"uptime": "long"}),           # cannot be formatted: ends where it happened
])
def test_unusable_health_reply_ends_the_report_silently(run, running, reply):
    running.routes["/api/health"] = reply
    status, out, _, _ = run("server", "status")
    assert status == 0
    expected = RUNNING.format(url=running.url)
    if b"long" in reply.body:
        expected += "  Version:  ?\n  Detector: ? (?)\n  OCR:      ?\n  Region:   ?\n  Threads:  ?\n  Requests: 0\n  Errors:   0\n"
    assert out == expected


def test_no_answer_on_the_port(run, daemon):
    url = f"http://127.0.0.1:{free_port()}"
    daemon.status.update(running=True, pid=7, url=url)
    assert run("server", "status")[:2] == (0, f"Server running (PID: 7)\n  URL: {url}\n")


def test_get_status_failure_reaches_the_top_level(run, daemon, monkeypatch):
    module = sys.modules["vantrel_anpr.vantrel_anpr_server_daemon"]

    def broken():
        raise OSError("pid file unreadable")
    monkeypatch.setattr(module, "get_status", broken)
    assert run("server", "status")[:2] == (1, "Error: pid file unreadable\n")


@pytest.mark.parametrize("uptime, text", [
    (0, "0s"), (42.3, "42s"), (59.6, "60s"), (60, "1m"), (90, "2m"), (150, "2m"), (3599, "60m"), (3600, "1.0h"),
    (100000, "27.8h"), (True, "1s"),
])
def test_uptime_rule(run, running, uptime, text):
    running.routes["/api/health"] = Reply.json({"uptime": uptime})
    assert f"  Uptime:   {text}\n" in run("server", "status")[1]


# --- logs --------------------------------------------------------------------------------------

@pytest.fixture
def log_file(home):
    folder = home / ".vantrel" / "logs"
    folder.mkdir(parents=True)
    return folder / "server.log"


def test_no_log_file(run, daemon):
    assert run("server", "logs")[:2] == (0, "No log file found\n")


TEXT = "one\ntwo\r\nthree\rfour\x0bfive\x0csix\x1cseven\x85eight\u2028nine\u2029ten\n"


@pytest.mark.parametrize("count", [None, 5, 3, 1, 0, -2, 10, 50, 200])
def test_last_lines_split_as_python_splits_lines(run, daemon, log_file, count):
    log_file.write_text(TEXT * 4, encoding="utf-8")
    lines = (TEXT * 4).splitlines()
    args = [] if count is None else ["-n", str(count)]
    n = 50 if count is None else count
    kept = [] if n == 0 else lines[-n:] if n > 0 else lines[-n:]
    assert run("server", "logs", *args)[:2] == (0, "".join(line + "\n" for line in kept))


def test_short_and_empty_files(run, daemon, log_file):
    log_file.write_text("a\nb\nc\n")
    assert run("server", "logs", "-n", "5")[1] == "a\nb\nc\n"
    log_file.write_text("")
    assert run("server", "logs")[1] == ""


def test_log_that_is_no_text_or_no_file_fails(run, daemon, log_file):
    log_file.write_bytes(b"ok\n\xff\n")
    assert run("server", "logs")[:2] == (1, "Error: 'utf-8' codec can't decode byte 0xff in position 3: "
                                            "invalid start byte\n")
    log_file.unlink()
    log_file.mkdir()
    status, out, _, _ = run("server", "logs")
    assert status == 1 and out.startswith("Error: ")


def cli_process(children, args, home, path=None):
    env = child_env(HOME=str(home))
    if path is not None:
        env["PATH"] = path
    stand_in = ("from support.cli_doubles import Daemon; "
                "sys.modules['vantrel_anpr.vantrel_anpr_server_daemon'] = Daemon().module(); ")
    return children.start(vt_anpr_command(*args, prelude=stand_in), env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)


def test_follow_without_tail_fails(children, home, log_file, tmp_path):
    log_file.write_text("a\n")
    empty = tmp_path / "bin"
    empty.mkdir()
    proc = cli_process(children, ["server", "logs", "--follow"], home, path=str(empty))
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 1
    assert out.startswith("Error: ") and "tail" in out


# Ctrl-C sent to the tool alone, or to its whole process group as a terminal sends it (tail, which
# shares the group, then dies of it too, often before the tool looks); the latter several times.
CTRL_C = {"tool": lambda proc: proc.send_signal(signal.SIGINT),
          **{f"terminal {n}": lambda proc: os.killpg(proc.pid, signal.SIGINT) for n in range(1, 6)}}


@pytest.mark.parametrize("ctrl_c", list(CTRL_C))
def test_follow_shows_growth_and_ctrl_c_ends_it_quietly(children, home, log_file, ctrl_c):
    log_file.write_text("first\n")
    proc = cli_process(children, ["server", "logs", "-f"], home)
    assert proc.stdout.readline() == "first\n"
    with log_file.open("a") as f:
        f.write("second\n")
    assert proc.stdout.readline() == "second\n"
    CTRL_C[ctrl_c](proc)
    out, err = proc.communicate(timeout=30)
    assert (proc.returncode, out, err) == (0, "", "")


def stand_in_tools(folder, record, **scripts):
    """Shell scripts named after tools in `folder`; each first appends its name to `record`."""
    folder.mkdir()
    for name, body in scripts.items():
        tool = folder / name
        tool.write_text(f"#!/bin/sh\necho {name} >> '{record}'\n{body}\n")
        tool.chmod(0o755)
    return folder


def test_ctrl_c_that_ends_tail_first_ends_follow_quietly(children, home, log_file, tmp_path):
    # The terminal's Ctrl-C reaches tail and the tool at once; here tail sends it to the group and
    # is gone before the tool has looked at it.
    log_file.write_text("a\n")
    record = tmp_path / "ran"
    tools = stand_in_tools(tmp_path / "bin", record, tail="kill -INT 0; exit 130")
    proc = cli_process(children, ["server", "logs", "--follow"], home, path=f"{tools}:/usr/bin:/bin")
    out, err = proc.communicate(timeout=60)
    assert (proc.returncode, out, err) == (0, "", "")
    assert record.read_text() == "tail\n"


def test_ctrl_c_while_a_tool_runs_cancels_and_starts_no_other(children, home, tmp_path):
    # The listing asks ss, then netstat, then lsof; Ctrl-C while ss runs ends the command.
    record = tmp_path / "ran"
    tools = stand_in_tools(tmp_path / "bin", record, ss="sleep 30", netstat="", lsof="")
    env = child_env(HOME=str(home), PATH=f"{tools}:/usr/bin:/bin")
    proc = children.start(vt_anpr_command("server", "list"), env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while not record.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    os.killpg(proc.pid, signal.SIGINT)
    out, err = proc.communicate(timeout=60)
    assert (proc.returncode, out, err) == (1, "\nOperation cancelled.\n", "")
    assert record.read_text() == "ss\n"

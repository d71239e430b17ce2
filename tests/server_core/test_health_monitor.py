"""The health monitor thread."""

import os
import threading
import time

import pytest

from core_doubles import logs

INTERVAL = 0.05


def wait_for(condition, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return False


@pytest.fixture
def monitor(app, config):
    config["mmc"]["enabled"] = False
    made = []

    def make(max_failures=3):
        made.append(app.HealthMonitor(config, INTERVAL, max_failures))
        return made[-1]

    yield make
    for m in made:
        m.stop()


def test_check_before_start(app):
    monitor = app.HealthMonitor({})
    assert (monitor.interval, monitor.max_failures, monitor.consecutive_failures, monitor._thread) == (30, 3, 0, None)
    app.state.detector, app.state.request_count, app.state.error_count = object(), 7, 2
    result = monitor.check()
    assert list(result) == ["model_loaded", "consecutive_failures", "uptime", "requests_served", "errors", "pid",
                            "memory_mb", "healthy"]
    assert (result["model_loaded"], result["healthy"], result["requests_served"], result["errors"]) == (False, False, 7, 2)
    assert result["pid"] == os.getpid() and result["memory_mb"] > 0
    assert result["uptime"] == round(result["uptime"], 2) and result["uptime"] >= 0
    monitor.stop()
    assert monitor._stop_event.is_set()


def test_thread_is_a_named_daemon_and_stops_quickly(app, monitor, capsys):
    m = monitor()
    app.state.detector = app.state.ocr = object()
    m.start()
    assert isinstance(m._thread, threading.Thread)
    assert (m._thread.name, m._thread.daemon, m._thread.is_alive()) == ("health-monitor", True, True)
    assert logs() == [f"Health monitor started (interval={INTERVAL}s, max_failures=3)"]
    time.sleep(4 * INTERVAL)
    started = time.monotonic()
    m.stop()
    assert time.monotonic() - started < 5.5 and not m._thread.is_alive()
    assert logs() == [f"Health monitor started (interval={INTERVAL}s, max_failures=3)"]


@pytest.mark.parametrize("max_failures", [3, "3", None], ids=["number", "text", "none"])
def test_failures_reach_the_limit_and_reload(app, front, monitor, capsys, max_failures):
    """A count written as text is what float() makes of it; none is the default 3."""
    m = monitor(max_failures)
    m.start()
    assert wait_for(lambda: "Model reload successful" in logs())
    m.stop()
    started = ("info", f"Health monitor started (interval={INTERVAL}s, max_failures=3)")
    entries = logs(levels=True)
    # The start line comes from the starting thread, the others from the monitor's.
    assert started in entries
    assert [entry for entry in entries if entry != started][:4] == [
        ("warning", "Health check failed (1/3): model=MISSING"),
        ("warning", "Health check failed (2/3): model=MISSING"),
        ("warning", "Health check failed (3/3): model=MISSING"),
        ("error", "Max failures reached -- attempting model reload..."),
    ]
    assert m.consecutive_failures == 0 and app.state.detector is not None
    assert logs().count("Health recovered") == 0


def test_failing_reload_retries_every_interval(app, front, monitor, capsys):
    front.fail["vt_anpr_detector_v16"] = RuntimeError("Model load failed (dv16)")
    m = monitor(max_failures=2)
    m.start()
    assert wait_for(lambda: logs().count("Model reload failed -- will retry next interval") >= 2)
    m.stop()
    assert "Health check failed (3/2): model=MISSING" in logs()
    assert m.consecutive_failures >= 3


def test_recovery_after_one_failure(app, monitor, capsys):
    m = monitor()
    m.start()
    assert wait_for(lambda: "Health check failed (1/3): model=MISSING" in logs())
    app.state.detector = app.state.ocr = object()
    assert wait_for(lambda: "Health recovered" in logs())
    m.stop()
    assert m.consecutive_failures == 0
    assert logs().count("Health check failed (1/3): model=MISSING") == 1


def test_reload_exception_is_logged(app, capsys):
    m = app.HealthMonitor({"models": {}})
    m._reload_models()
    assert logs(levels=True) == [("error", "Model reload exception: 'detector_version'")]


def test_start_after_stop_ends_at_once(app, monitor):
    m = monitor()
    m.stop()
    m.start()
    m._thread.join(2)
    assert not m._thread.is_alive()

"""The shared state, the server log and the event fan-out."""

import asyncio
import io
import re
import sys
import threading
import time

import pytest

import vantrel_anpr._version
from core_doubles import logs


def test_module_values_after_load(app):
    assert app._pkg_version == vantrel_anpr._version.__version__
    assert app.executor is None and app.health_monitor is None
    assert app._mcp_session_mgr is None and app._mcp_ctx is None
    assert app._sse_subscribers == []
    assert app.load_config and app.get_config_dir and app.ANPRDatabase and app.ANPRResponse


def test_new_state_has_the_initial_values(app):
    before = time.time()
    state = app.ServerState()
    assert (state.detector, state.ocr, state.mmc, state.db, state.results_dir) == (None,) * 5
    assert (state.default_region, state.mmc_backend) == ("univ", "cloud")
    assert state.mmc_quota_exhausted is False
    assert (state.mmc_calls_today, state.mmc_daily_limit, state.request_count, state.error_count) == (0, 0, 0, 0)
    assert (state.mmc_usage_url, state.mmc_user_id, state.mmc_signature) == ("", "", "")
    assert state.config == {} and state.ocr_cache == {}
    assert len(state.log_queue) == 0 and state.log_queue.maxlen == 500
    assert before - 1 <= state.start_time <= time.time()
    assert app.state.start_time <= before


def test_state_fields_hold_the_callers_objects(app):
    config, detector = {"models": {}}, object()
    app.state.config, app.state.detector = config, detector
    assert app.state.config is config and app.state.detector is detector
    config["models"]["region"] = "kor"
    assert app.state.config["models"]["region"] == "kor"
    with pytest.raises(TypeError):
        app.state.mmc_calls_today = "many"


def test_log_entry_console_line_and_levels(app, capsys):
    app.add_log("Models loaded successfully!", "success")
    app.add_log(message="plain")
    app.add_log("odd", level="debug")
    out = capsys.readouterr().out.splitlines()
    entries = list(app.state.log_queue)
    assert [list(e) for e in entries] == [["timestamp", "full_timestamp", "message", "level"]] * 3
    assert [(e["message"], e["level"]) for e in entries] == [
        ("Models loaded successfully!", "success"), ("plain", "info"), ("odd", "debug")]
    first = entries[0]
    assert re.fullmatch(r"\d\d:\d\d:\d\d", first["timestamp"])
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?", first["full_timestamp"])
    assert first["full_timestamp"][11:19] == first["timestamp"]
    assert out == [f"[{entries[0]['timestamp']}] [+] Models loaded successfully!",
                   f"[{entries[1]['timestamp']}] [i] plain", f"[{entries[2]['timestamp']}] [i] odd"]


@pytest.mark.parametrize("level, icon", [("info", "i"), ("success", "+"), ("error", "x"), ("warning", "!"), ("", "i")])
def test_console_icons(app, capsys, level, icon):
    app.add_log("m", level)
    assert capsys.readouterr().out.endswith(f"] [{icon}] m\n")


def test_log_keeps_the_last_500(app, capsys):
    for i in range(1, 502):
        app.add_log(f"entry {i}")
    assert logs() == [f"entry {i}" for i in range(2, 502)]


@pytest.mark.parametrize("message, shown", [
    ("AB12\r\n[02:00:00] [+] Server ready on 0.0.0.0:80", "AB12\\r\\n[02:00:00] [+] Server ready on 0.0.0.0:80"),
    ("\x1b]0;owned\x07\x1b[2J\tend", "\\x1b]0;owned\\x07\\x1b[2J\\tend"),
    ("next\x85line \x9b2J \x80\x9f", "next\\x85line \\x9b2J \\x80\\x9f"),
    ("a\u2028b\u2029c\x7f\x00", "a\\u2028b\\u2029c\\x7f\\x00"),
    ("Plaque \xa0Ü-12 \\x1b", "Plaque \xa0Ü-12 \\x1b"),
])
def test_a_log_entry_is_one_console_line_with_its_control_characters_escaped(app, capsys, message, shown):
    app.add_log(message, "warning")
    assert capsys.readouterr().out == f"[{list(app.state.log_queue)[0]['timestamp']}] [!] {shown}\n"
    assert logs() == [message]


class NarrowConsole(io.StringIO):
    """A console that shows ASCII and U+FFFD only."""

    encoding = "narrow"

    def write(self, text):
        for position, char in enumerate(text):
            if ord(char) > 127 and char != "\ufffd":
                raise UnicodeEncodeError("narrow", text, position, position + 1, "cannot show")
        return super().write(text)


@pytest.mark.parametrize("message, shown", [
    ("Plaque Ü-12", "Plaque \ufffd\ufffd-12"),
    ("lone \udc80", "lone \\udc80"),
    ("Straße €", "Stra\ufffd\ufffde \ufffd\ufffd\ufffd"),
])
def test_console_that_cannot_encode_gets_a_safe_line(app, monkeypatch, message, shown):
    console = NarrowConsole()
    monkeypatch.setattr(sys, "stdout", console)
    app.add_log(message, "warning")
    assert console.getvalue() == f"[{list(app.state.log_queue)[0]['timestamp']}] [!] {shown}\n"
    assert logs() == [message]


def test_ascii_console_shows_its_own_replacements(app, monkeypatch):
    console = io.TextIOWrapper(io.BytesIO(), encoding="ascii", write_through=True)
    monkeypatch.setattr(sys, "stdout", console)
    app.add_log("Plaque Ü-12", "warning")
    assert console.buffer.getvalue().decode().endswith("] [!] Plaque ??-12\n")
    assert logs() == ["Plaque Ü-12"]


def test_missing_console_only_queues(app, monkeypatch):
    monkeypatch.setattr(sys, "stdout", None)
    app.add_log("quiet")
    assert logs() == ["quiet"]


class Failing:
    def put_nowait(self, item):
        raise RuntimeError("full")


class Collecting:
    def __init__(self):
        self.items = []

    def put_nowait(self, item):
        self.items.append(item)


def test_fan_out_reaches_every_queue_despite_a_failing_one(app, capsys):
    ours, other = app.SubscriberQueue(), Collecting()
    app._sse_subscribers.extend([Failing(), ours, object(), other])
    app.add_log("to all", "success")
    assert ours.get_nowait() == other.items[0] == list(app.state.log_queue)[0]


def test_watchlist_alert_goes_to_subscribers_only(app):
    queue = app.SubscriberQueue()
    app._sse_subscribers.append(queue)
    hit = {"alert_id": 4, "plate": "ABC123", "watchlist_plate": "ABC-123", "label": "Stolen", "confidence": 97}
    app._fire_watchlist_alert(hit, 12)
    app._fire_watchlist_alert({**hit, "label": ""}, None)
    first, second = queue.get_nowait(), queue.get_nowait()
    assert list(first) == ["timestamp", "full_timestamp", "message", "level", "alert", "detection_id"]
    assert (first["message"], first["level"], first["alert"], first["detection_id"]) == (
        "WATCHLIST ALERT: ABC123 [Stolen]", "alert", hit, 12)
    assert (second["message"], second["detection_id"]) == ("WATCHLIST ALERT: ABC123 []", None)
    assert len(app.state.log_queue) == 0


def test_watchlist_alert_without_label_fails_before_anyone_hears(app):
    queue = app.SubscriberQueue()
    app._sse_subscribers.append(queue)
    with pytest.raises(KeyError):
        app._fire_watchlist_alert({"plate": "ABC123"}, 1)
    assert queue.empty()


def test_subscriber_queue_drops_the_oldest_and_never_waits(app):
    queue = app.SubscriberQueue()
    assert queue.maxsize == 100
    for i in range(150):
        queue.put_nowait({"n": i})
    assert queue.qsize() == 100 and queue.full()
    assert [queue.get_nowait()["n"] for _ in range(100)] == list(range(50, 150))
    with pytest.raises(asyncio.QueueEmpty):
        queue.get_nowait()


def test_waiting_consumer_is_woken_from_another_thread(app):
    queue = app.SubscriberQueue()

    async def consume():
        waiting = asyncio.ensure_future(queue.get())
        await asyncio.sleep(0.05)
        assert not waiting.done()
        threading.Thread(target=queue.put_nowait, args=({"n": 1},)).start()
        return await asyncio.wait_for(waiting, 5)

    assert asyncio.run(consume()) == {"n": 1}


def test_cancelled_wait_leaves_the_record_queued(app):
    queue = app.SubscriberQueue()

    async def consume():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(queue.get(), 0.05)
        queue.put_nowait({"n": 2})
        return await asyncio.wait_for(queue.get(), 5)

    assert asyncio.run(consume()) == {"n": 2}


def test_many_producers_and_a_slow_consumer(app, capsys):
    producers, per_producer = 8, 5000
    queue = app.SubscriberQueue()
    app._sse_subscribers.append(queue)
    errors, sizes = [], []

    def produce(p):
        try:
            for i in range(per_producer):
                app.add_log(f"{p}:{i}")
        except Exception as error:  # noqa: BLE001 - any failure is the finding
            errors.append(error)

    threads = [threading.Thread(target=produce, args=(p,)) for p in range(producers)]

    async def consume():
        received = []
        while any(t.is_alive() for t in threads):
            try:
                entry = await asyncio.wait_for(queue.get(), 0.05)
            except asyncio.TimeoutError:
                continue
            received.append(entry["message"])
            sizes.append(queue.qsize())
            await asyncio.sleep(0.001)
        return received

    async def main():
        for thread in threads:
            thread.start()
        return await asyncio.wait_for(consume(), 60)

    received = asyncio.run(main())
    left = []
    while not queue.empty():
        left.append(queue.get_nowait()["message"])
    assert errors == []
    # The producers may all have finished before the consumer's first turn: then it took nothing.
    assert max(sizes, default=0) <= 100 and len(left) >= 99

    def numbers(messages, p):
        return [int(m.split(":")[1]) for m in messages if m.startswith(f"{p}:")]

    for p in range(producers):
        every = numbers(received + left, p)
        assert every == sorted(set(every))
        newest = numbers(left, p)
        assert newest == list(range(per_producer - len(newest), per_producer))
    assert len(app.state.log_queue) == 500

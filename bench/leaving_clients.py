"""What clients that leave an endless stream cost a server that mounts a FastAPI app
(bench/fastapi_mounted_app.py), measured warm in one run beside uvicorn serving the same app
(`fastapi_mounted_app:root`); `--other-python` adds the server of another interpreter's installed
package (an earlier build, say). Clients are raw sockets on 127.0.0.1; rows 1, 3 and 4 are the
median of `--repeat` runs, row 2 of 10 and row 5 one run; times are in seconds.

1. N clients (`--clients`, 16 KiB receive buffers) ask for a stream that never awaits
   (/x/leaving/spin), read its status line and nothing more, then all close at once (or after
   1 s): the latency of a GET /x/plates on a fresh connection right after, and the server's CPU
   time (utime + stime of /proc/PID/stat) over the next 2 s, ~0 once it has let the streams go.
2. On one keep-alive connection, HEAD /x/leaving/spin, then GET /x/plates: the time of each reply,
   median of 10 fresh connections.
3. A client reads 1 MB of the chunked reply of a stream of 64 KiB pieces that awaits
   `asyncio.sleep(0)` once every n pieces (/x/leaving/bursts/{n}) and closes: the time from its
   close to the stream's `finally` block. The server notes that moment with `time.monotonic()`,
   which on Linux is the host's CLOCK_MONOTONIC, the client's clock too, so it is subtracted from
   the client's own `time.monotonic()` taken just before the close; the client polls
   /x/leaving/cleaned for it (20 s at most). Also with the cycle collector off in the server
   (BENCH_GC_OFF=1, a second server process; uvicorn's too), where only what is freed without it
   counts.

4. The next client of a download limited to one at a time (asyncio.Semaphore(1), 1,000 pieces
   between awaits, /x/leaving/held/1000) after the last one read 1 MB and closed: the time from that
   close to the next client's first MB.
5. The price of what the server does when clients leave, to the clients that stay: for
   `--load-seconds`, 5 clients a second open /x/leaving/bursts/1000, read 256 KiB, stop reading for
   0.5 s and close, while one kept-alive connection asks for GET /x/plates 100 times a second and
   another for the built-in GET /api/health 20 times a second: p99 and max of /x/plates, p99 of
   /api/health, and the server's CPU seconds meanwhile.

6. While the program makes short-lived cycles all the time (BENCH_CYCLES: a thread and a task on
   the serving loop each build 2,000 lists that hold themselves, then pause 0.5 ms), with the cache:
   200 clients one after another read 256 KiB of /x/leaving/bursts/1000 and close; the streams
   whose cleanup came later than 2 s after the close (or not at all), and the median of the rest;
   then 40 clients one after another read 256 KiB of /x/leaving/held/1000: the longest wait for
   it, or the client that got nothing in 10 s (the slot held by a stream that was left); and the
   p99 of GET /x/plates asked 100 times a second all the while.

7. While the program makes cycles (BENCH_CYCLES) and keeps those of its task 200 ms
   (BENCH_KEEP_CYCLES), so that its own full collections come: for `--load-seconds`, 10 clients a
   second read 256 KiB of /x/leaving/relay/1000, stop reading for 0.3 s and close; the relay's
   sending task goes on for 0.2-1 s after the cancellation. The full collections the program ran
   meanwhile, the share of 10 ms samples in which the collector's first threshold read 0 (automatic
   collections off), the growth of the server's RSS, the streams not cleaned within 3 s of their
   close, and the p99 of GET /x/plates asked 100 times a second.

Rows 3 to 5 are also measured with the mounted app holding an in-memory cache of `--cache`
records (two tracked objects each; BENCH_CACHE), whose size is what a collection of every
generation has to go through, and rows 5 and 6 once more with that cache frozen (gc.freeze()).

uvicorn is left out of rows 1 and 2: once its client has left, its send() returns without
suspending, so a stream that never awaits spins for ever and takes the server with it; it has no
/api/health.

    python3 bench/leaving_clients.py [--clients 100] [--repeat 3] [--cache 2000000]
                                     [--load-seconds 20] [--other-python PATH]

Needs fastapi and uvicorn (bench-only).
"""

import argparse
import contextlib
import json
import os
import selectors
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

from http_health import BENCH, builds, free_port, wait_ready

BURSTS = [10, 1000, 10000, 100000]
NO_ANSWER = "no answer"
SKIPPED = "skipped"
TIMEOUT = 10  # seconds any one socket operation may take before the server counts as not answering
LEFT_TIMEOUT = 60  # for the GET right after row 1's clients left, which may wait on every stream in turn


@contextlib.contextmanager
def serving(command, env, url):
    """Starts the server `command` as http_health.running() does and yields its process (row 1
    reads its CPU time); stops it at the end, killing it if it does not stop within 10 s (a
    server that spins does not)."""
    inherited = os.environ.get("PYTHONPATH")
    if command[0] == sys.executable and inherited:
        env = dict(env, PYTHONPATH=os.pathsep.join(filter(None, [env.get("PYTHONPATH"), inherited])))
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_ready(url, process)
        yield process
    finally:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(10)


def cpu_seconds(pid):
    """User and system CPU time of process `pid` so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def connect(port, rcvbuf=None, timeout=TIMEOUT):
    sock = socket.socket()
    sock.settimeout(timeout)
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)  # before connect: sets the window
    sock.connect(("127.0.0.1", port))
    return sock


def send_request(sock, port, method, path):
    sock.sendall(f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())


def read_head(sock):
    """The reply head and what came after it; raises OSError if the server closes first."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the reply head")
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    if not head.startswith(b"HTTP/1.1 200"):
        raise ConnectionError(f"unexpected reply {head.splitlines()[0]!r}")
    return head, rest


def read_stream(sock, size):
    """Reads the head of a streamed reply and at least `size` bytes after it."""
    _, received = read_head(sock)
    received = len(received)
    while received < size:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("stream ended")
        received += len(chunk)


def read_reply(sock):
    """The body of a reply framed by its Content-Length."""
    head, body = read_head(sock)
    length = next(int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:"))
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the end of the body")
        body += chunk
    return body


def get(port, path, timeout=TIMEOUT):
    """The body of GET `path` on a fresh connection, None if the server does not answer."""
    try:
        with connect(port, timeout=timeout) as sock:
            send_request(sock, port, "GET", path)
            return read_reply(sock)
    except (OSError, StopIteration):
        return None


def timed_get(port, path="/x/plates", timeout=TIMEOUT):
    start = time.perf_counter()
    if get(port, path, timeout) is None:
        return NO_ANSWER
    return time.perf_counter() - start


def leave_together(port, pid, clients):
    """Row 1: the latency of GET /x/plates after `clients` clients left a never-awaiting stream
    together, and the server's CPU seconds over the 2 s after it."""
    sockets = []
    try:
        for _ in range(clients):
            sockets.append(connect(port, rcvbuf=16 * 1024))
            send_request(sockets[-1], port, "GET", "/x/leaving/spin")
        selector = selectors.DefaultSelector()
        for sock in sockets:
            selector.register(sock, selectors.EVENT_READ, bytearray())
        deadline = time.monotonic() + 1
        while selector.get_map() and time.monotonic() < deadline:
            for key, _ in selector.select(max(0.0, deadline - time.monotonic())):
                chunk = key.fileobj.recv(256)
                key.data.extend(chunk)
                if not chunk or b"\r\n" in key.data:  # the status line is in: read no more
                    selector.unregister(key.fileobj)
        selector.close()
    except OSError:
        return NO_ANSWER, NO_ANSWER
    finally:
        for sock in sockets:  # with unread data: a reset, as a client that leaves sends
            sock.close()
    latency = timed_get(port, timeout=LEFT_TIMEOUT)
    before = cpu_seconds(pid)
    time.sleep(2)
    return latency, cpu_seconds(pid) - before


def head_then_get(port):
    """Row 2: the time of HEAD /x/leaving/spin and of GET /x/plates after it on the same
    connection."""
    try:
        with connect(port) as sock:
            start = time.perf_counter()
            send_request(sock, port, "HEAD", "/x/leaving/spin")
            _, rest = read_head(sock)
            head_time = time.perf_counter() - start
            if rest:  # a body after a HEAD reply would be taken for the next reply
                raise ConnectionError("body bytes after the HEAD reply")
            start = time.perf_counter()
            send_request(sock, port, "GET", "/x/plates")
            read_reply(sock)
            return head_time, time.perf_counter() - start
    except (OSError, StopIteration):
        return NO_ANSWER, NO_ANSWER


def cleanup_after(port, n):
    """Row 3: seconds from the client's close of /x/leaving/bursts/{n} after 1 MB to the
    stream's cleanup."""
    request = uuid.uuid4().hex
    try:
        with connect(port) as sock:
            send_request(sock, port, "GET", f"/x/leaving/bursts/{n}?id={request}")
            read_stream(sock, 1 << 20)
            closed_at = time.monotonic()
    except OSError:
        return NO_ANSWER
    deadline, body = closed_at + 20, None
    while time.monotonic() < deadline:
        body = get(port, f"/x/leaving/cleaned?id={request}", timeout=max(0.1, deadline - time.monotonic()))
        if body is not None and json.loads(body)["cleaned_at"] is not None:
            return json.loads(body)["cleaned_at"] - closed_at
        time.sleep(0.01)
    return "not cleaned in 20 s" if body is not None else NO_ANSWER


def next_after_one_left(port):
    """Row 4: seconds from the close of a client of /x/leaving/held/1000 after 1 MB to the next
    client's first MB."""
    try:
        with connect(port) as sock:
            send_request(sock, port, "GET", "/x/leaving/held/1000")
            read_stream(sock, 1 << 20)
            closed_at = time.monotonic()
        with connect(port, timeout=20) as sock:
            send_request(sock, port, "GET", "/x/leaving/held/1000")
            read_stream(sock, 1 << 20)
            return time.monotonic() - closed_at
    except OSError:
        return NO_ANSWER


def p99(values):
    return statistics.quantiles(values, n=100)[98] if len(values) >= 2 else NO_ANSWER


def started_until(end, per_second, leave):
    """Threads running `leave`, `per_second` of them started a second until the monotonic time `end`."""
    leavers, at = [], time.monotonic()
    while at < end:
        time.sleep(max(0.0, at - time.monotonic()))
        leavers.append(threading.Thread(target=leave))
        leavers[-1].start()
        at += 1 / per_second
    return leavers


def while_clients_leave(port, pid, seconds, health):
    """Row 5: (p99, max) of GET /x/plates, p99 of GET /api/health (when `health`) and the server's
    CPU seconds over `seconds` in which 5 clients a second leave /x/leaving/bursts/1000."""
    end = time.monotonic() + seconds
    failed = []

    def ask(path, per_second, times):
        try:
            with connect(port) as sock:
                at = time.monotonic()
                while at < end:
                    time.sleep(max(0.0, at - time.monotonic()))
                    start = time.perf_counter()
                    send_request(sock, port, "GET", path)
                    read_reply(sock)
                    times.append(time.perf_counter() - start)
                    at += 1 / per_second
        except (OSError, StopIteration):
            failed.append(path)

    def leave():
        try:
            with connect(port, rcvbuf=64 * 1024) as sock:
                send_request(sock, port, "GET", f"/x/leaving/bursts/1000?id={uuid.uuid4().hex}")
                read_stream(sock, 256 * 1024)
                time.sleep(0.5)
        except OSError:
            pass  # a leaving client that got less counts for nothing

    plates, healths = [], []
    askers = [threading.Thread(target=ask, args=("/x/plates", 100, plates))]
    if health:
        askers.append(threading.Thread(target=ask, args=("/api/health", 20, healths)))
    before = cpu_seconds(pid)
    for asker in askers:
        asker.start()
    leavers = started_until(end, 5, leave)
    for thread in askers + leavers:
        thread.join()
    cpu = cpu_seconds(pid) - before
    if failed:
        return NO_ANSWER, NO_ANSWER, NO_ANSWER, cpu
    return p99(plates), max(plates), p99(healths) if health else SKIPPED, cpu


def ask_plates(port, stop, plates):
    """GET /x/plates 100 times a second on one kept-alive connection until `stop` is set, each
    reply's time added to `plates` (infinity once the server fails to answer)."""
    try:
        with connect(port) as sock:
            while not stop.is_set():
                start = time.perf_counter()
                send_request(sock, port, "GET", "/x/plates")
                read_reply(sock)
                plates.append(time.perf_counter() - start)
                time.sleep(0.01)
    except (OSError, StopIteration):
        plates.append(float("inf"))


def while_the_program_makes_cycles(port, clients=200, held=40):
    """Row 6: streams left one after another cleaned later than 2 s (of `clients`), the median
    close-to-cleanup of the others, the longest wait of `held` Semaphore(1) clients one after
    another (or which one starved), and the p99 of GET /x/plates meanwhile."""
    plates, stop = [], threading.Event()
    asker = threading.Thread(target=ask_plates, args=(port, stop, plates))
    asker.start()
    late, delays, longest = 0, [], 0.0
    try:
        for _ in range(clients):
            request = uuid.uuid4().hex
            with connect(port, rcvbuf=64 * 1024) as sock:
                send_request(sock, port, "GET", f"/x/leaving/bursts/1000?id={request}")
                read_stream(sock, 256 * 1024)
                closed_at = time.monotonic()
            cleaned_at = None
            while cleaned_at is None and time.monotonic() < closed_at + 2:
                body = get(port, f"/x/leaving/cleaned?id={request}")
                cleaned_at = body and json.loads(body)["cleaned_at"]
                time.sleep(0.005)
            if cleaned_at is None or cleaned_at - closed_at > 2:
                late += 1
            else:
                delays.append(cleaned_at - closed_at)
        for client in range(1, held + 1):
            start = time.monotonic()
            try:
                with connect(port, rcvbuf=64 * 1024) as sock:
                    send_request(sock, port, "GET", "/x/leaving/held/1000")
                    read_stream(sock, 256 * 1024)
            except OSError:
                longest = f"client {client} starved"
                break
            longest = max(longest, time.monotonic() - start)
    except OSError:
        return NO_ANSWER, NO_ANSWER, NO_ANSWER, NO_ANSWER
    finally:
        stop.set()
        asker.join()
    return late, statistics.median(delays) if delays else NO_ANSWER, longest, p99(plates)


def cleaned_late(port, request, closed_at, seconds):
    """Whether the stream of `request` was not cleaned within `seconds` of its client's close."""
    cleaned_at = json.loads(get(port, f"/x/leaving/cleaned?id={request}"))["cleaned_at"]
    return cleaned_at is None or cleaned_at - closed_at > seconds


def while_relays_are_left(port, seconds):
    """Row 7: the program's full collections, the share of samples with its automatic collections
    held off, RSS growth in MB, the streams not cleaned within 3 s and the p99 of GET /x/plates while
    10 clients a second leave /x/leaving/relay/1000 for `seconds`."""
    def collector(reset=False):
        return json.loads(get(port, "/x/leaving/collector" + ("?reset=true" if reset else "")))

    plates, stop, left = [], threading.Event(), []

    def leave():
        request = uuid.uuid4().hex
        try:
            with connect(port, rcvbuf=64 * 1024) as sock:
                send_request(sock, port, "GET", f"/x/leaving/relay/1000?id={request}")
                read_stream(sock, 256 * 1024)
                time.sleep(0.3)
            left.append((request, time.monotonic()))
        except OSError:
            pass  # a leaving client that got less counts for nothing

    try:
        before = collector(reset=True)
        asker = threading.Thread(target=ask_plates, args=(port, stop, plates))
        asker.start()
        for thread in started_until(time.monotonic() + seconds, 10, leave):
            thread.join()
        after = collector()
        stop.set()
        asker.join()
        time.sleep(3)
        late = sum(cleaned_late(port, request, closed_at, 3) for request, closed_at in left)
    except (OSError, TypeError, ValueError):
        return NO_ANSWER, NO_ANSWER, NO_ANSWER, NO_ANSWER, NO_ANSWER
    return (after["full_collections"] - before["full_collections"], after["held_off"],
            (after["rss"] - before["rss"]) / (1 << 20), late, p99(plates))


def median(values):
    """The median of the numbers, or the first failure among them."""
    failures = [value for value in values if isinstance(value, str)]
    return failures[0] if failures else statistics.median(values)


def repeated(port, times, measure):
    """The median of `times` runs of `measure()` (a tuple of results each), each after the server
    answered GET /x/plates (else None); the first run that fails ends them, as it is the result."""
    runs = []
    for _ in range(times):
        if timed_get(port, timeout=5) == NO_ANSWER:
            return None
        runs.append(measure())
        if any(isinstance(value, str) for value in runs[-1]):
            break
    return tuple(median(column) for column in zip(*runs))


CACHED_BURSTS = [10, 1000]
NEXT = "Semaphore(1) download: next client's first MB"
LOAD = ["5/s leave: /x/plates p99", "5/s leave: /x/plates max", "5/s leave: /api/health p99",
        "5/s leave: server CPU s"]
RELAYS = ["relays left: the program's full collections", "relays left: share held off",
          "relays left: RSS growth MB", "relays left: cleaned after 3 s", "relays left: /x/plates p99"]
CYCLES = ["cycles: of 200 left, cleaned after 2 s", "cycles: close to cleanup", "cycles: Semaphore(1), longest of 40",
          "cycles: /x/plates p99"]


def row_names(clients):
    """The rows of the table, in order: each server gives those it measured."""
    return ([f"{clients} never-awaiting leave together: GET /x/plates",
             f"{clients} never-awaiting leave together: CPU s in next 2 s",
             "HEAD of a never-awaiting stream", "then GET /x/plates on the same connection"]
            + [f"bursts of {n}: close to cleanup" for n in BURSTS]
            + [f"bursts of {n}: close to cleanup, gc off" for n in BURSTS]
            + [f"bursts of {n}: close to cleanup, cache" for n in CACHED_BURSTS]
            + [f"bursts of {n}: close to cleanup, cache, gc off" for n in CACHED_BURSTS]
            + [NEXT + suffix for suffix in ("", ", gc off", ", cache", ", cache, gc off")]
            + [row + suffix for suffix in ("", ", cache", ", cache frozen") for row in LOAD]
            + [row + suffix for suffix in (", cache", ", cache frozen") for row in CYCLES]
            + RELAYS)


def measure_load(name, command, env, port, args, suffix):
    """Row 5 in a server process of its own, started with `env`."""
    with serving(command, env, f"http://127.0.0.1:{port}/x/plates") as process:
        for _ in range(20):  # warm-up
            get(port, "/x/plates")
        results = while_clients_leave(port, process.pid, args.load_seconds, health=name != "uvicorn")
    return {row + suffix: value for row, value in zip(LOAD, results)}


def measure_cycles(command, env, port, suffix):
    """Row 6 in a server process of its own, started with `env`."""
    with serving(command, dict(env, BENCH_CYCLES="1"), f"http://127.0.0.1:{port}/x/plates"):
        for _ in range(20):  # warm-up, which starts the task that makes cycles
            get(port, "/x/plates")
        results = while_the_program_makes_cycles(port)
    return {row + suffix: value for row, value in zip(CYCLES, results)}


def measure_relays(command, env, port, args):
    """Row 7 in a server process of its own, started with `env`."""
    env = dict(env, BENCH_CYCLES="1", BENCH_KEEP_CYCLES="1")
    with serving(command, env, f"http://127.0.0.1:{port}/x/plates"):
        for _ in range(20):  # warm-up, which starts the task that makes cycles
            get(port, "/x/plates")
        results = while_relays_are_left(port, args.load_seconds)
    return dict(zip(RELAYS, results))


def measure_server(name, command, env, port, args, gc_off=False, cache=False):
    """The rows of one server process, by name: rows 1 and 2 unless `gc_off` or `cache` (uvicorn
    skips them), and rows 3 and 4."""
    rows = {}
    env = dict(env, BENCH_GC_OFF="1") if gc_off else env
    env = dict(env, BENCH_CACHE=str(args.cache)) if cache else env
    suffix = (", cache" if cache else "") + (", gc off" if gc_off else "")
    with serving(command, env, f"http://127.0.0.1:{port}/x/plates") as process:
        for _ in range(20):  # warm-up
            get(port, "/x/plates")
        cleanup_after(port, 10)
        # Rows 3 and 4 first: rows 1 and 2 may leave the server spinning.
        for n in CACHED_BURSTS if cache else BURSTS:
            rows[f"bursts of {n}: close to cleanup{suffix}"] = (repeated(
                port, args.repeat, lambda: (cleanup_after(port, n),)) or (NO_ANSWER,))[0]
        rows[NEXT + suffix] = (repeated(port, args.repeat, lambda: (next_after_one_left(port),)) or (NO_ANSWER,))[0]
        if gc_off or cache:
            return rows
        if name == "uvicorn":
            results = [(SKIPPED, SKIPPED)] * 2
        else:
            results = [repeated(port, 10, lambda: head_then_get(port)) or (NO_ANSWER, NO_ANSWER),
                       repeated(port, args.repeat, lambda: leave_together(port, process.pid, args.clients))
                       or (NO_ANSWER, NO_ANSWER)]
        (head, after_head), (latency, cpu) = results
        names = row_names(args.clients)
        rows.update({names[0]: latency, names[1]: cpu, names[2]: head, names[3]: after_head})
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--clients", type=int, default=100)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--cache", type=int, default=2_000_000, help="records of the mounted app's cache")
    parser.add_argument("--load-seconds", type=int, default=20)
    parser.add_argument("--other-python", help="an interpreter with another build of the package")
    args = parser.parse_args()
    home = tempfile.mkdtemp(prefix="vantrel-bench-home-")
    env = dict(os.environ, HOME=home, PYTHONPATH=str(BENCH), VANTREL_MODEL_SERVER_URL="http://127.0.0.1:9",
               VANTREL_ANPR_SKIP_UPDATE="1")
    app = str(BENCH / "fastapi_mounted_app.py")

    servers = [(name, lambda port, python=python: [python, app, str(port)]) for name, python in builds(args)]
    servers.append(("uvicorn", lambda port: [sys.executable, "-m", "uvicorn", "fastapi_mounted_app:root", "--host",
                                             "127.0.0.1", "--port", str(port), "--log-level", "warning",
                                             "--no-access-log"]))
    results = {}
    for name, command in servers:
        print(f"measuring {name}", flush=True)
        results[name] = {}
        for cache in (False, True):
            for gc_off in (False, True):
                port = free_port()
                results[name].update(measure_server(name, command(port), env, port, args, gc_off, cache))
        for suffix, extra in (("", {}), (", cache", {"BENCH_CACHE": str(args.cache)}),
                              (", cache frozen", {"BENCH_CACHE": str(args.cache), "BENCH_FREEZE": "1"})):
            port = free_port()
            results[name].update(measure_load(name, command(port), dict(env, **extra), port, args, suffix))
            if extra:
                port = free_port()
                results[name].update(measure_cycles(command(port), dict(env, **extra), port, suffix))
        port = free_port()
        results[name].update(measure_relays(command(port), env, port, args))
    shutil.rmtree(home, ignore_errors=True)

    print(f"\nseconds, median of {args.repeat} (of 10 for HEAD and the GET after it)")
    print(f"{'':<52}" + "".join(f"{name:>22}" for name in results))
    for row in row_names(args.clients):
        cells = (results[name][row] for name in results)
        print(f"{row:<52}" + "".join(f"{cell:>22}" if isinstance(cell, (str, int)) else f"{cell:>22.4f}"
                                     for cell in cells))
    print("uvicorn skips the never-awaiting rows: once its client has left, its send() returns without "
          "suspending, so such a stream spins for ever; it has no /api/health.")


if __name__ == "__main__":
    main()

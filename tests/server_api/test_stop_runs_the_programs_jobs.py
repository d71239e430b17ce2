"""A server's stop leaves the program's own work be: the jobs that the program queued on the worker
pool (from the main thread, another thread, a job, or an endpoint of its own) run at every kind of
stop, as a ThreadPoolExecutor's would. Each program runs in a child interpreter."""

import os
import signal

import httpx
import pytest

from support.exit_programs import (SAYS_PORT, SERVE_ON_MAIN_THREAD, SERVE_UNTIL_SHUTDOWN, ask_to_shut_down,
                                   printed_port, start_program)

# One worker, held by a job of the program's own until the server's stop has shut the pool down
# (or until the main script ends, where Python waits for the program's jobs first); behind it, jobs
# that the program queued from the main thread, from another thread, from a job, and (once the test
# has posted to /jobs) from an endpoint of its own. Each prints "ran <where from>".
PROGRAM_JOBS = '''
config = quiet_config()
config["server"]["threads"] = 1
app = server.create_app(config)
pool = server.executor
script_ending = threading.Event()

def ran(source):
    print("ran", source, flush=True)

def holding():
    pool.submit(ran, "a job")
    while not pool._shutdown and not script_ending.is_set():
        time.sleep(0.01)

async def jobs(scope, receive, send):
    await receive()
    pool.submit(ran, "a mounted endpoint")
    await send({"type": "http.response.start", "status": 202, "headers": []})
    await send({"type": "http.response.body", "body": b""})

app.mount("/jobs", jobs)
pool.submit(holding)
pool.submit(ran, "the main thread")
other = threading.Thread(target=pool.submit, args=(ran, "another thread"))
other.start()
other.join()
''' + SAYS_PORT

# How each stop reaches the program, and how it serves for that stop.
PROGRAM_STOPS = {
    "SIGTERM": (SERVE_ON_MAIN_THREAD, lambda proc: proc.send_signal(signal.SIGTERM)),
    "Ctrl-C": (SERVE_ON_MAIN_THREAD, lambda proc: os.killpg(proc.pid, signal.SIGINT)),
    "shutdown()": (SERVE_UNTIL_SHUTDOWN, ask_to_shut_down),
    "end of the main script": ('''
threading.Thread(target=app.serve, args=("127.0.0.1", 0), daemon=True).start()
when_serving()
sys.stdin.read()
script_ending.set()
''', lambda proc: proc.stdin.close()),
}


@pytest.mark.parametrize("stop", PROGRAM_STOPS)
def test_the_programs_own_jobs_run_at_every_stop(stop, children, home, tmp_path):
    serving, stop_it = PROGRAM_STOPS[stop]
    proc, printed = start_program(children, PROGRAM_JOBS + serving, home, tmp_path / "models")
    port = printed_port(proc, printed)
    assert httpx.post(f"http://127.0.0.1:{port}/jobs", timeout=30).status_code == 202
    stop_it(proc)
    assert proc.wait(60) == 0, printed()
    ran = [line.removeprefix("ran ") for line in printed()[0].splitlines() if line.startswith("ran ")]
    assert sorted(ran) == ["a job", "a mounted endpoint", "another thread", "the main thread"], printed()


# The parent runs a request's work when it forks; the child serves, and stops while an endpoint of
# its own holds a request past the stop's grace.
FORKED_SERVER = '''
import asyncio, os
pool = server.WorkerPool(1)
pool._submit_for_request(time.sleep, 120)
if os.fork() == 0:
    app = server.create_app(quiet_config())
    arrived = threading.Event()

    async def slow(scope, receive, send):
        await receive()
        arrived.set()
        while app.serving:
            await asyncio.sleep(0.01)
        await asyncio.sleep(6)
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": b"answered"})

    app.mount("/slow", slow)
    serving = threading.Thread(target=app.serve, args=("127.0.0.1", 0))
    serving.start()
    while not app.serving:
        time.sleep(0.01)
    replies = []
    asking = threading.Thread(target=lambda: replies.append(
        httpx.post(f"http://127.0.0.1:{app.port}/slow", timeout=300).text))
    asking.start()
    arrived.wait()
    app.shutdown()
    serving.join()
    asking.join()
    print("the child's server stopped:", *replies, flush=True)
    os._exit(0)
os.wait()
os._exit(0)
'''


def test_a_forked_childs_stop_waits_for_its_own_requests_only(children, home, tmp_path):
    """The child's stop answers the request that its endpoint holds past the grace, and waits for
    none of the work that runs in the parent."""
    proc, printed = start_program(children, FORKED_SERVER, home, tmp_path / "models")
    assert proc.wait(60) == 0, printed()
    assert "the child's server stopped: answered" in printed()[0]

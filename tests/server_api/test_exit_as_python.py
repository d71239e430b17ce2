"""The interpreter's exit with the package in use follows plain Python's rules: atexit hooks may use
the package from any thread, whatever the order of registration, import and first use; a daemon
thread still inside a package call is dropped at once; Ctrl-C ends what the exit waits for; Python
objects that the package's settings hold are let go before the interpreter ends. Each program
runs in a child interpreter; races run several times."""

import os
import signal
import subprocess
import sys
import time

import pytest

from support.exit_programs import (assert_ended_normally, program_env, run_program, start_program,
                                   wait_for_line)

# An atexit hook that uses the package through a thread, registered where sys.argv[2] says:
# before the package is imported, after that, or after its first use. The program builds its own
# models, so that the hook can come before any import of the package.
HOOKED = '''
import atexit, queue, sys, threading
import numpy as np
picture = np.full((480, 640, 3), 30, np.uint8)

def recognise():
    return vantrel_anpr.vantrel_anpr_from_cv2(detector, reader, picture)

{hook}
if sys.argv[2] == "before import":
    atexit.register(hook)
import vantrel_anpr
from support.realistic_models import build_models
if sys.argv[2] == "after import":
    atexit.register(hook)
detector, reader = build_models(sys.argv[1], [(100, 200, 300, 260)], 640, 480, realistic=False)
recognise()
if sys.argv[2] == "after first use":
    atexit.register(hook)
start()
'''

HOOKS = {
    # A daemon worker recognises queued pictures; the hook queues the end and joins it.
    "drains a worker": '''
done, work = [], queue.Queue()

def recognise_queued():
    while work.get() is not None:
        done.append(recognise())

def start():
    global worker
    worker = threading.Thread(target=recognise_queued, daemon=True)
    worker.start()
    for _ in range(20):
        work.put(1)

def hook():
    work.put(None)
    worker.join()
    print("recognised", len(done))
''',
    # The hook starts a thread that recognises one picture, and joins it.
    "starts a thread": '''
done = []

def start():
    pass

def hook():
    reading = threading.Thread(target=lambda: done.append(recognise()))
    reading.start()
    reading.join()
    print("recognised", len(done))
''',
}


@pytest.mark.parametrize("order", ["before import", "after import", "after first use"])
@pytest.mark.parametrize("hook", list(HOOKS))
def test_atexit_hooks_use_the_package_through_threads(hook, order, home, tmp_path):
    program = HOOKED.format(hook=HOOKS[hook])
    done = subprocess.run([sys.executable, "-c", program, str(tmp_path), order], env=program_env(home),
                          capture_output=True, text=True, timeout=120)
    assert_ended_normally(done)
    assert done.stdout.split() == ["recognised", "20" if hook == "drains a worker" else "1"], done.stdout


# A daemon thread in vantrel_anpr_from_cv2 whose detector, a Python object, takes 90 s: asleep
# (the GIL given up) or computing (the GIL held, given up only when Python asks for it).
IN_A_LONG_CALL = '''
import os
_, reader = generated_models()
started = threading.Event()

class SlowDetector:
    def detector(self, image):
        started.set()
        end = time.monotonic() + 90
        while time.monotonic() < end:
            if os.environ["DETECTOR"] == "asleep":
                time.sleep(90)
        return []

threading.Thread(target=vantrel_anpr.vantrel_anpr_from_cv2, args=(SlowDetector(), reader, picture()),
                 daemon=True).start()
started.wait()
print("script ends")
'''


@pytest.mark.parametrize("run", range(3))
@pytest.mark.parametrize("detector", ["asleep", "computing"])
def test_a_daemon_thread_inside_a_long_call_is_dropped_at_exit(detector, run, children, home, tmp_path):
    proc, printed = start_program(children, IN_A_LONG_CALL, home, tmp_path, DETECTOR=detector)
    try:
        status = proc.wait(30)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the exit waited for the daemon thread: {printed()}")
    assert (status, printed()) == (0, ("script ends\n", ""))


# A job of a worker pool that never ends: the exit waits for it as Python waits for a thread
# pool's jobs, until Ctrl-C, which ends the wait as it ends a thread pool's. The program's own
# atexit hook runs afterwards.
ENDLESS_JOB = '''
import atexit, concurrent.futures

def endless():
    while True:
        time.sleep(0.05)

atexit.register(lambda: print("hook ran"))
{pool}(2).submit(endless)
print("script ends")
'''


@pytest.mark.parametrize("run", range(3))
@pytest.mark.parametrize("pool", ["server.WorkerPool", "concurrent.futures.ThreadPoolExecutor"])
def test_ctrl_c_ends_the_wait_at_exit(pool, run, children, home, tmp_path):
    proc, printed = start_program(children, ENDLESS_JOB.format(pool=pool), home, tmp_path)
    wait_for_line(proc, printed, "script ends")
    time.sleep(0.5)  # the interpreter's exit is on to its wait for the job
    os.killpg(proc.pid, signal.SIGINT)
    try:
        status = proc.wait(10)
    except subprocess.TimeoutExpired:
        pytest.fail(f"Ctrl-C did not end the exit: {printed()}")
    out, err = printed()
    # As Python reports Ctrl-C in its own wait for threads at exit.
    assert (status, out) == (0, "script ends\nhook ran\n"), err
    assert err.startswith("Exception ignored in: <module 'threading'") and err.rstrip().endswith("KeyboardInterrupt:"), err


def test_objects_held_by_settings_are_let_go_before_the_interpreter_ends(home, tmp_path):
    body = '''
server._set_url_network(resolve=lambda host: ["93.184.216.34"], connect=lambda address: "127.0.0.1:9")
server._set_today(lambda: "2024-05-01")
'''
    for _ in range(3):
        done = run_program(body, home, tmp_path)
        assert_ended_normally(done)
        assert done.stderr == ""

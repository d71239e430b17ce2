"""Programs that end while the package is at work, each in a child interpreter: what happens at
the interpreter's exit is seen only there."""

import subprocess
import sys
import time
from pathlib import Path

from support.child_process import child_env

TESTS = Path(__file__).resolve().parents[1]

# What every child program starts with: the server module, a quiet configuration, generated
# models, and serving on a thread until /api/health answers. sys.argv[1] is a folder for models.
PRELUDE = '''
import io, sys, threading, time
import httpx
import numpy as np
from PIL import Image
import vantrel_anpr
import vantrel_anpr.vantrel_anpr_server_app as server
from support.realistic_models import build_models
from support.server_app import quiet_config

def serve_on_thread(config, daemon=True):
    app = server.create_app(config)
    threading.Thread(target=app.serve, args=("127.0.0.1", 0), name="serving", daemon=daemon).start()
    deadline = time.monotonic() + 60
    while not app.serving:
        if time.monotonic() > deadline:
            sys.exit("the server did not start")
        time.sleep(0.01)
    http = httpx.Client(base_url=f"http://127.0.0.1:{app.port}", timeout=30)
    assert http.get("/api/health").status_code == 200
    return http

def generated_models():
    return build_models(sys.argv[1], [(100, 200, 300, 260)], 640, 480, realistic=False)

class SlowDetector:
    """A detector that takes `seconds` a picture, as a large model on a slow machine does."""

    def __init__(self, inner, seconds):
        self.inner, self.seconds = inner, seconds

    def detector(self, image):
        time.sleep(self.seconds)
        return self.inner.detector(image)

    def __getattr__(self, name):
        return getattr(self.inner, name)

def with_generated_models(detector_seconds=0):
    detector, reader = generated_models()
    if detector_seconds:
        detector = SlowDetector(detector, detector_seconds)
    vantrel_anpr.vt_anpr_detector_v16 = lambda name, backend="cpu", conf_thres=0.25, iou_thres=0.5: detector
    vantrel_anpr.vt_anpr_ocr_v16 = lambda name, region="univ", backend="cpu": reader

def picture():
    return np.full((480, 640, 3), 30, np.uint8)

def jpeg():
    out = io.BytesIO()
    Image.fromarray(picture()).save(out, "JPEG")
    return out.getvalue()
'''


# Serving on a thread that the program joins once it has called shutdown(), on a line of its input
# (ask_to_shut_down); `app` is the application and `when_serving()` what the program does once it
# serves.
SERVE_UNTIL_SHUTDOWN = '''
serving = threading.Thread(target=app.serve, args=("127.0.0.1", 0))
serving.start()
when_serving()
sys.stdin.readline()
app.shutdown()
serving.join()
'''


# when_serving() prints "port N" once the application `app` serves.
SAYS_PORT = '''
def when_serving():
    while not app.serving:
        time.sleep(0.01)
    print("port", app.port, flush=True)
'''

# Serving `app` on the main thread, where SIGTERM and Ctrl-C stop it, with when_serving() on a thread.
SERVE_ON_MAIN_THREAD = '''
threading.Thread(target=when_serving, daemon=True).start()
app.serve("127.0.0.1", 0)
'''

# Serving `app` on a daemon thread, with when_serving() on the main thread, while the main script
# waits for its input to end: closing the input ends the main script, which stops serving.
SERVE_ON_DAEMON_THREAD = '''
threading.Thread(target=app.serve, args=("127.0.0.1", 0), name="serving", daemon=True).start()
when_serving()
sys.stdin.read()
'''

# Prints "stopping" once a stop of the application `app` has begun.
SAYS_STOPPING = '''
def say_stopping():
    while not app.serving:
        time.sleep(0.01)
    while app.serving:
        time.sleep(0.01)
    print("stopping", flush=True)

threading.Thread(target=say_stopping, daemon=True).start()
'''


def ask_to_shut_down(proc):
    """Has a program that serves as SERVE_UNTIL_SHUTDOWN call shutdown()."""
    proc.stdin.write("stop\n")
    proc.stdin.flush()


def program_env(home, **variables):
    """The environment of a child program: this process's, with `home` as its home folder, no
    model server, unbuffered output and `variables`."""
    return child_env(TESTS, **{"HOME": str(home), "VANTREL_MODEL_SERVER_URL": "http://127.0.0.1:9",
                               "PYTHONUNBUFFERED": "1", **variables})


def run_program(body, home, models, prelude=PRELUDE, **variables):
    """Runs `prelude` + `body` in a child interpreter that ends when the body does."""
    # subprocess.run kills the child when the wait fails, whatever the reason.
    return subprocess.run([sys.executable, "-c", prelude + body, str(models)], env=program_env(home, **variables),
                          capture_output=True, text=True, timeout=300)


def start_program(children, body, home, models, prelude=PRELUDE, **variables):
    """`prelude` + `body` in a child interpreter of its own process group, standard input a pipe and
    its outputs in files; gives the process and a reader of what it printed (stdout, stderr)."""
    out, err = home.parent / "out.txt", home.parent / "err.txt"
    with out.open("w") as stdout, err.open("w") as stderr:
        proc = children.start([sys.executable, "-c", prelude + body, str(models)], env=program_env(home, **variables),
                              stdin=subprocess.PIPE, stdout=stdout, stderr=stderr, text=True)
    return proc, lambda: (out.read_text(), err.read_text())


def wait_for(condition, what, timeout=120):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"no {what}"
        time.sleep(0.05)


def wait_for_line(proc, printed, start):
    """The first line of the program's output that begins with `start`, once printed."""
    def lines():
        return [line for line in printed()[0].splitlines() if line.startswith(start)]
    wait_for(lambda: lines() or proc.poll() is not None, repr(start))
    assert proc.poll() is None, printed()
    return lines()[0]


def printed_port(proc, printed):
    """The port of the line "port N" that the program prints once it serves."""
    return int(wait_for_line(proc, printed, "port ").split()[1])


def assert_ended_normally(done):
    assert done.returncode == 0, done.stderr
    assert "terminate called" not in done.stderr and "Fatal Python error" not in done.stderr, done.stderr

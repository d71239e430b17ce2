"""A child made by os.fork() in a process that has served serves an application of its own: it
loads its own models (the parent's, which it inherits, are never let go there), answers a
recognition over HTTP and ends; a child that serves nothing ends as well; the parent, when it still
serves, answers as before. Each program runs in a child interpreter, so that a crash fails the
test."""

import pytest

from support.exit_programs import start_program

# Model factories that build the package's v16 models in the process that calls them (so the
# child's start-up loads models of its own); reading a plate over HTTP; and a forked child that
# does its work (serving, reading a plate from its own server and stopping it; or nothing) and
# ends as `end_child` says.
FORKING = '''
import os

def load(which):
    return build_models(os.path.join(sys.argv[1], str(os.getpid())), [(100, 200, 300, 260)], 640, 480,
                        realistic=False)[which]

vantrel_anpr.vt_anpr_detector_v16 = lambda name, backend="cpu", conf_thres=0.25, iou_thres=0.5: load(0)
vantrel_anpr.vt_anpr_ocr_v16 = lambda name, region="univ", backend="cpu": load(1)

def read(who, port):
    reply = httpx.post(f"http://127.0.0.1:{port}/api/anpr/binary", content=jpeg(), timeout=60)
    print(who, "read", reply.status_code, [plate["plate_text"] for plate in reply.json()["results"]], flush=True)

def start_serving():
    app = server.create_app(quiet_config())
    serving = threading.Thread(target=app.serve, args=("127.0.0.1", 0))
    serving.start()
    while not app.serving:
        if not serving.is_alive():
            sys.exit("the server did not start")
        time.sleep(0.01)
    return app, serving

def child_serves():
    app, serving = start_serving()
    read("child", app.port)
    app.shutdown()
    serving.join()

def child_serves_nothing():
    print("child served nothing", flush=True)

def fork_a_child(child_work, end_child):
    pid = os.fork()
    if pid == 0:
        child_work()
        end_child()
    print("child ended", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)

# The interpreter's own end, where a child forked on the main thread lets go of all it holds.
end_as_the_program_ends = lambda: sys.exit(0)
# A child forked on another thread has no main thread to end the program on.
end_at_once = lambda: os._exit(0)
'''

SERVING_ON_A_THREAD = '''
app, serving = start_serving()
read("parent", app.port)
{fork}
read("parent", app.port)
app.shutdown()
serving.join()
'''

PARENT_READ, CHILD_READ, CHILD_ENDED = "parent read 200 ['AB123']", "child read 200 ['AB123']", "child ended 0"

# What the parent does, and the lines that it and its child print.
CASES = {
    "serving on a thread": (
        SERVING_ON_A_THREAD.format(fork="fork_a_child(child_serves, end_as_the_program_ends)"),
        [PARENT_READ, CHILD_READ, CHILD_ENDED, PARENT_READ]),
    "served and stopped": ('''
app, serving = start_serving()
read("parent", app.port)
app.shutdown()
serving.join()
fork_a_child(child_serves, end_as_the_program_ends)
''', [PARENT_READ, CHILD_READ, CHILD_ENDED]),
    "serving on the main thread": ('''
app = server.create_app(quiet_config())

def fork_while_serving():
    while not app.serving:
        time.sleep(0.01)
    read("parent", app.port)
    fork_a_child(child_serves, end_at_once)
    read("parent", app.port)
    app.shutdown()

threading.Thread(target=fork_while_serving).start()
app.serve("127.0.0.1", 0)
''', [PARENT_READ, CHILD_READ, CHILD_ENDED, PARENT_READ]),
    "forking in a worker-pool job": (
        SERVING_ON_A_THREAD.format(fork="server.executor.submit(fork_a_child, child_serves, end_at_once).result()"),
        [PARENT_READ, CHILD_READ, CHILD_ENDED, PARENT_READ]),
    "serving on a thread, the child serving nothing": (
        SERVING_ON_A_THREAD.format(fork="fork_a_child(child_serves_nothing, end_as_the_program_ends)"),
        [PARENT_READ, "child served nothing", CHILD_ENDED, PARENT_READ]),
}


@pytest.mark.parametrize("case", CASES)
def test_a_forked_child_serves_with_models_of_its_own(case, children, home, tmp_path):
    parent, expected = CASES[case]
    proc, printed = start_program(children, FORKING + parent, home, tmp_path / "models")
    assert proc.wait(240) == 0, printed()
    lines = [line for line in printed()[0].splitlines() if line.startswith(("parent ", "child "))]
    assert lines == expected, printed()

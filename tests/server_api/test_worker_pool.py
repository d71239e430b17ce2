"""The server's worker pool (the module-wide `executor`): an Executor that gives futures as
concurrent.futures does, first-in-first-out waiting beyond its size, its shutdown, and its jobs at
the interpreter's exit."""

import asyncio
import concurrent.futures
import os
import re
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import traceback

import pytest

from support.exit_programs import assert_ended_normally, program_env, run_program
from support.threads import MostAtOnce
from vantrel_anpr.vantrel_anpr_server_app import WorkerPool


@pytest.fixture
def pool():
    made = WorkerPool(2)
    yield made
    made.shutdown(wait=True)


def test_futures_carry_results_and_exceptions(pool):
    done = pool.submit(lambda a, b=0: a + b, 1, b=2)
    failed = pool.submit(lambda: 1 / 0)
    assert isinstance(done, concurrent.futures.Future)
    assert done.result(10) == 3
    assert isinstance(failed.exception(10), ZeroDivisionError)

    async def awaited():
        return await asyncio.wrap_future(pool.submit(str.upper, "ab"))
    assert asyncio.run(awaited()) == "AB"


def test_jobs_beyond_its_size_wait_in_order(pool):
    releases = [threading.Event(), threading.Event()]
    started = []
    running = [pool.submit(lambda n=n: started.append(n) or releases[n].wait(30)) for n in range(2)]
    waiting = [pool.submit(started.append, n) for n in range(2, 5)]
    while len(started) < 2:
        releases[0].wait(0.01)
    assert pool.waiting == 3 and sorted(started) == [0, 1]
    # One worker comes free: it takes the waiting jobs one after the other, in the order given.
    releases[0].set()
    concurrent.futures.wait(waiting, timeout=30)
    assert started[2:] == [2, 3, 4] and pool.waiting == 0
    releases[1].set()
    concurrent.futures.wait(running, timeout=30)


@pytest.mark.parametrize("cancel_futures", [False, True])
def test_shutdown(pool, cancel_futures):
    release, started = threading.Event(), threading.Semaphore(0)
    busy = [pool.submit(lambda: started.release() or release.wait(30)) for _ in range(2)]
    for _ in busy:
        assert started.acquire(timeout=30)
    queued = pool.submit(lambda: "ran")
    pool.shutdown(wait=False, cancel_futures=cancel_futures)
    assert pool._shutdown
    with pytest.raises(RuntimeError, match="cannot schedule new futures after shutdown"):
        pool.submit(print)
    release.set()
    pool.shutdown(wait=True)
    assert [job.result(0) for job in busy] == [True, True]
    assert queued.cancelled() if cancel_futures else queued.result(0) == "ran"


def _outcome(make, pool_class):
    """What `make(pool_class)` gives, or the class and text of what it raises; the pools made are
    shut down."""
    made = []

    def pool(*args, **kwargs):
        made.append(pool_class(*args, **kwargs))
        return made[-1]
    try:
        return make(pool)
    except Exception as error:  # noqa: BLE001 - the failure itself is the outcome
        return type(error).__name__, str(error)
    finally:
        for each in made:
            each.shutdown(wait=True)


def _thread_seen_by_a_job(pool):
    """The name of the thread a job runs on, with the pool's own words and counters left out, and
    what kind of thread Python sees it as."""
    current = pool.submit(threading.current_thread).result(10)
    return re.sub(r"^(WorkerPool|ThreadPoolExecutor)-\d+_", "<default>_", current.name), type(current).__name__


def _concurrent_jobs(pool):
    """How many of 5 jobs run at once."""
    at_once = MostAtOnce()

    def job():
        with at_once:
            time.sleep(0.2)
    concurrent.futures.wait([pool.submit(job) for _ in range(5)], timeout=30)
    return at_once.most


def _initialised_threads(pool):
    """The threads that the initializer ran on, once two jobs have run at once."""
    seen = []
    made = pool(2, "w", lambda: seen.append(threading.current_thread().name))
    concurrent.futures.wait([made.submit(time.sleep, 0.2) for _ in range(2)], timeout=30)
    return sorted(seen)


def _failing_initializer(arg):
    raise ValueError(f"no {arg}")


def _broken(pool):
    made = pool(1, initializer=_failing_initializer, initargs=("camera",))
    failed = made.submit(print).exception(10)
    try:
        made.submit(print)
    except concurrent.futures.BrokenExecutor as refused:
        return type(failed).__name__, str(failed), type(refused).__name__, str(refused)


# name: (what is done with a pool class, whether only the class of an exception must be the same)
CONSTRUCTIONS = {
    "default size": (lambda pool: pool()._max_workers, False),
    "None as the size": (lambda pool: pool(None)._max_workers, False),
    "max_workers=None": (lambda pool: pool(max_workers=None)._max_workers, False),
    "size 0": (lambda pool: pool(0), False),
    "negative size": (lambda pool: pool(-3), False),
    "size as text": (lambda pool: pool("3"), False),
    "real size": (lambda pool: (pool(2.5)._max_workers, _concurrent_jobs(pool(2.5))), False),
    "size 2": (lambda pool: _concurrent_jobs(pool(2)), False),
    "initializer not callable": (lambda pool: pool(2, initializer=5), False),
    "size checked before the initializer": (lambda pool: pool(0, initializer=5), False),
    "every argument by position": (lambda pool: _thread_seen_by_a_job(pool(2, "cams", print, ("x",))), False),
    "every argument by keyword": (lambda pool: _thread_seen_by_a_job(
        pool(max_workers=1, thread_name_prefix="cam", initializer=None, initargs=())), False),
    "default thread names": (lambda pool: _thread_seen_by_a_job(pool()), False),
    "prefix holding a lone surrogate": (lambda pool: _thread_seen_by_a_job(pool(1, "cam-\udcff")), False),
    "prefix that is no text": (lambda pool: _thread_seen_by_a_job(pool(1, 7)), False),
    "empty prefix": (lambda pool: _thread_seen_by_a_job(pool(2, "")), False),
    "initializer on every worker first": (_initialised_threads, False),
    "initializer that raises": (_broken, False),
    "initargs not a sequence": (lambda pool: type(pool(1, initializer=print, initargs=5).submit(print).exception(10)
                                                  ).__name__, False),
    "too many arguments": (lambda pool: pool(1, "", None, (), 5), True),
    "unknown keyword": (lambda pool: pool(workers=2), True),
}


@pytest.mark.parametrize("case", list(CONSTRUCTIONS))
def test_made_as_a_thread_pool_is(case, caplog):
    make, class_only = CONSTRUCTIONS[case]
    expected = _outcome(make, concurrent.futures.ThreadPoolExecutor)
    logged = [record.getMessage() for record in caplog.records]
    caplog.clear()
    got = _outcome(make, WorkerPool)
    if class_only:
        expected, got = expected[0], got[0]
    assert got == expected
    assert [record.getMessage() for record in caplog.records] == logged


def boom():
    raise ValueError("boom")


def shutdown_in_own_job(pool):
    return pool.submit(lambda: pool.shutdown(wait=True)).exception(10)


# What code written for an Executor does with one; each case must come out for the pool as it does
# for a ThreadPoolExecutor.
EXECUTOR_USES = {
    "is an Executor": lambda pool: isinstance(pool, concurrent.futures.Executor),
    "map": lambda pool: list(pool.map(pow, [2, 3], [3, 2], timeout=10)),
    "with block": lambda pool: [pool.__enter__() is pool, pool.__exit__(None, None, None), pool._shutdown],
    "keywords named fn and self": lambda pool: pool.submit(dict, fn=1, self=2).result(10),
    "traceback of a job's exception": lambda pool: traceback.extract_tb(pool.submit(boom).exception(10).__traceback__)[-1].name,
    "shutdown waited for in its own job": lambda pool: repr(shutdown_in_own_job(pool)),
    "the job's thread and the threads it makes": lambda pool: pool.submit(
        lambda: (threading.current_thread().daemon, threading.Thread(target=print).daemon)).result(10),
}


@pytest.mark.parametrize("use", list(EXECUTOR_USES))
def test_used_as_an_executor_as_a_thread_pool_is(use):
    expected = EXECUTOR_USES[use](concurrent.futures.ThreadPoolExecutor(2))
    assert EXECUTOR_USES[use](WorkerPool(2)) == expected


# Jobs still running when the main script ends: one that ends is waited for and delivers its
# result, as a ThreadPoolExecutor's does; one that asks to wait for its own pool ends at once.
JOBS_AT_EXIT = {
    "ends in 2 s": '''
def job():
    time.sleep(2)
    return "finished"
''',
    "waits for its own pool": '''
def job():
    try:
        pool.shutdown(wait=True)
    except RuntimeError as error:
        return str(error)
''',
}


@pytest.mark.parametrize("job", list(JOBS_AT_EXIT))
def test_a_job_running_at_exit(job, home, tmp_path):
    body = JOBS_AT_EXIT[job] + '''
pool = server.WorkerPool(2)
pool.submit(job).add_done_callback(lambda future: print("job:", future.result()))
time.sleep(0.2)
'''
    done = run_program(body, home, tmp_path)
    assert_ended_normally(done)
    assert done.stdout == ("job: finished\n" if job == "ends in 2 s" else "job: cannot join current thread\n")


# Jobs still queued or running when the main script ends, in programs run with the pool and with a
# ThreadPoolExecutor in its place: they finish before the program's atexit hook, hook(), runs,
# whether that was registered before or after the pool's module was imported.
POOL_CLASSES = {
    "WorkerPool": "from vantrel_anpr.vantrel_anpr_server_app import WorkerPool as Pool",
    "ThreadPoolExecutor": "from concurrent.futures import ThreadPoolExecutor as Pool",
}

JOBS_BEFORE_HOOKS = {
    "the hook closes the database that the jobs write": '''
database = sqlite3.connect(sys.argv[1], check_same_thread=False)
database.execute("CREATE TABLE rows (n)")
lock = threading.Lock()

def store(n):
    time.sleep(0.2)
    with lock:
        database.execute("INSERT INTO rows VALUES (?)", (n,))
        database.commit()

hook = database.close
pool = Pool(2)
for n in range(10):
    pool.submit(store, n)
''',
    "the hook counts the finished jobs": '''
finished = []

def hook():
    print("finished", len(finished))

pool = Pool(3)
for n in range(10):
    pool.submit(lambda n=n: time.sleep(0.2) or finished.append(n))
''',
    "a job's own follow-up job": '''
def follow_up():
    time.sleep(0.2)
    print("follow-up ran")

def first():
    time.sleep(0.2)
    try:
        pool.submit(follow_up)
    except RuntimeError as error:  # a ThreadPoolExecutor takes no job once the script has ended
        print(error)

def hook():
    print("hook ran")

pool = Pool(2)
pool.submit(first)
''',
}


def _program(pool_class, body, hook_first):
    register = "atexit.register(lambda: hook())\n"
    return ("import atexit, sqlite3, sys, threading, time\n" + (register if hook_first else "")
            + POOL_CLASSES[pool_class] + "\n" + body + ("" if hook_first else register))


def _run_with(pool_class, program, home, tmp_path):
    """What the program printed and the rows it stored in the database file sys.argv[1]."""
    database = tmp_path / f"{pool_class}.db"
    done = subprocess.run([sys.executable, "-c", program, str(database)], env=program_env(home),
                          capture_output=True, text=True, timeout=120)
    assert_ended_normally(done)
    stored = sqlite3.connect(database).execute("SELECT count(*) FROM rows").fetchone()[0] if database.exists() else None
    return done.stdout, done.stderr, stored


@pytest.mark.parametrize("run", range(2))
@pytest.mark.parametrize("hook_first", [False, True], ids=["hook after import", "hook before import"])
@pytest.mark.parametrize("program", list(JOBS_BEFORE_HOOKS))
def test_jobs_pending_at_exit_finish_before_the_atexit_hooks(program, hook_first, run, home, tmp_path):
    body = JOBS_BEFORE_HOOKS[program]
    got = _run_with("WorkerPool", _program("WorkerPool", body, hook_first), home, tmp_path)
    if program == "a job's own follow-up job":
        # Where a thread pool refuses the follow-up, the pool runs it, before the hook too.
        assert got == ("follow-up ran\nhook ran\n", "", None)
    else:
        assert got == _run_with("ThreadPoolExecutor", _program("ThreadPoolExecutor", body, hook_first), home, tmp_path)
        assert got in (("", "", 10), ("finished 10\n", "", None))


def test_a_job_longer_than_a_minute_at_exit_is_waited_for(home, tmp_path):
    """Two runs of the pool's program and one of a thread pool's, at once: each job, computing for
    62 s after the main script has ended, delivers its result before the program's hook runs."""
    body = '''
def job():
    end = time.monotonic() + 62
    while time.monotonic() < end:
        sum(range(10000))
        time.sleep(0.01)
    return "done"

def hook():
    print("hook ran")

Pool(2).submit(job).add_done_callback(lambda future: print("job:", future.result()))
'''
    programs = [_program(pool_class, body, False) for pool_class in ("WorkerPool", "WorkerPool", "ThreadPoolExecutor")]
    running = [subprocess.Popen([sys.executable, "-c", program], env=program_env(home), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True) for program in programs]
    try:
        ended = [proc.communicate(timeout=150) + (proc.returncode,) for proc in running]
    finally:
        for proc in running:
            proc.kill()
    assert ended == [("job: done\nhook ran\n", "", 0)] * 3


# Programs that a program can tell a thread pool by, each run with the pool and with a
# ThreadPoolExecutor in its place ({import_pool} where the pool's class is imported, at the top
# when it is not given). "ready" tells the test to send Ctrl-C, half a second later.
AS_A_THREAD_POOL_DOES = {
    "a thread that a job starts is waited for at exit": '''
{import_pool}
def job():
    print("job's thread is a daemon:", threading.current_thread().daemon)
    threading.Thread(target=lambda: time.sleep(0.5) or print("its thread ran to the end")).start()

Pool(2).submit(job).result()
''',
    "Ctrl-C during shutdown(wait=True)": '''
{import_pool}
release = threading.Event()
pool = Pool(2)
job = pool.submit(release.wait, 20)
print("ready")
try:
    pool.shutdown(wait=True)
except KeyboardInterrupt:
    print("interrupted, the job done:", job.done())
release.set()
''',
    "Ctrl-C at the end of a with block": '''
{import_pool}
release = threading.Event()
try:
    with Pool(2) as pool:
        job = pool.submit(release.wait, 20)
        print("ready")
except KeyboardInterrupt:
    print("interrupted, the job done:", job.done())
release.set()
''',
    "jobs submitted by an atexit hook that runs after the package's": '''
import atexit

def late():
    pool = Pool(2)
    for n in range(3):
        try:
            pool.submit(print, "job", n)
            print("accepted", n)
        except RuntimeError as error:
            print("refused", n, error)

atexit.register(late)
{import_pool}
''',
    "shutdown in a child forked while a job runs": '''
import os
{import_pool}
release = threading.Event()
pool = Pool(2)
job = pool.submit(release.wait, 20)
if os.fork() == 0:
    pool.shutdown(wait=True)
    print("child: shut down")
    os._exit(0)
os.wait()
release.set()
print("parent: the job gives", job.result(10))
''',
}


def _run_as_user(pool_class, program, children, home):
    """The program's status and outputs; Ctrl-C reaches it half a second after it prints "ready"."""
    source = "import threading, time\n" + program.format(import_pool=POOL_CLASSES[pool_class])
    proc = children.start([sys.executable, "-c", source], env=program_env(home), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    if "ready" in program:
        assert proc.stdout.readline() == "ready\n"
        time.sleep(0.5)
        os.killpg(proc.pid, signal.SIGINT)
    out, err = proc.communicate(timeout=60)
    return proc.returncode, out, err


@pytest.mark.parametrize("run", range(2))
@pytest.mark.parametrize("program", list(AS_A_THREAD_POOL_DOES))
def test_programs_see_it_as_a_thread_pool(program, run, children, home):
    body = AS_A_THREAD_POOL_DOES[program]
    expected = _run_as_user("ThreadPoolExecutor", body, children, home)
    assert _run_as_user("WorkerPool", body, children, home) == expected
    assert expected[0] == 0 and expected[2] == "" and expected[1]



def test_a_forked_child_runs_its_own_jobs_and_not_the_parents(children, home):
    """A child forked while one job runs and two wait: the pool has none of the parent's threads or
    jobs there, so the child's own job runs (where a ThreadPoolExecutor's would wait for ever for a
    thread of the parent's) and the parent's waiting jobs run in the parent only."""
    program = '''
import os
{import_pool}
release = threading.Event()
pool = Pool(1)
running = pool.submit(release.wait, 20)
waiting = [pool.submit(lambda n=n: print("waiting job", n, "ran in the", who)) for n in range(2)]
who = "parent"
if os.fork() == 0:
    who = "child"
    print("child's job gives", pool.submit(lambda: 7).result(10))
    pool.shutdown(wait=True)
    os._exit(0)
os.wait()
release.set()
'''
    assert _run_as_user("WorkerPool", program, children, home) == (
        0, "child's job gives 7\nwaiting job 0 ran in the parent\nwaiting job 1 ran in the parent\n", "")

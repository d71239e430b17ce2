"""The server's worker pool (the module-wide `executor`): an Executor that gives futures as
concurrent.futures does, first-in-first-out waiting beyond its size, its shutdown, and its jobs at
the interpreter's exit."""

import asyncio
import concurrent.futures
import threading
import traceback

import pytest

from support.exit_programs import assert_ended_normally, run_program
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
    release = threading.Event()
    started = []
    running = [pool.submit(lambda n=n: started.append(n) or release.wait(30)) for n in range(2)]
    waiting = [pool.submit(started.append, n) for n in range(2, 5)]
    while len(started) < 2:
        release.wait(0.01)
    assert pool.waiting == 3 and sorted(started) == [0, 1]
    release.set()
    concurrent.futures.wait(running + waiting, timeout=30)
    assert started[2:] == [2, 3, 4] and pool.waiting == 0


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


def test_size_must_be_positive():
    with pytest.raises(ValueError, match="max_workers must be greater than 0"):
        WorkerPool(0)
    assert WorkerPool(3)._max_workers == 3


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


def test_a_job_that_outlasts_the_exit_wait_is_dropped_without_a_crash(home, tmp_path):
    body = '''
def computing():
    while True:
        pass

server.WorkerPool(2).submit(computing)
'''
    done = run_program(body, home, tmp_path)
    assert done.returncode == 0 and done.stderr == "", (done.returncode, done.stderr)

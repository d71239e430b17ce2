"""The server's worker pool (the module-wide `executor`): futures as concurrent.futures gives them,
first-in-first-out waiting beyond its size, and its shutdown."""

import asyncio
import concurrent.futures
import threading

import pytest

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

"""Running one piece of test work on several threads at once."""
import threading


def failures_in_threads(work, count, *, timeout=120, while_running=None):
    """Runs `work()` on `count` threads started together and returns the exceptions they raised.

    `while_running`, when given, runs on the calling thread while the workers do their work.
    A worker still running after `timeout` seconds counts as a failure.
    """
    failures = []

    def guarded():
        try:
            work()
        except Exception as error:  # noqa: BLE001 - every failure is a finding for the caller
            failures.append(error)

    threads = [threading.Thread(target=guarded) for _ in range(count)]
    for thread in threads:
        thread.start()
    if while_running is not None:
        while_running()
    for thread in threads:
        thread.join(timeout)
        if thread.is_alive():
            failures.append(TimeoutError(f"a worker still ran after {timeout} s"))
    return failures


class MostAtOnce:
    """A context that counts the threads inside it: `most` is the largest number seen at once."""

    def __init__(self):
        self._lock = threading.Lock()
        self._inside = 0
        self.most = 0

    def __enter__(self):
        with self._lock:
            self._inside += 1
            self.most = max(self.most, self._inside)

    def __exit__(self, *raised):
        with self._lock:
            self._inside -= 1

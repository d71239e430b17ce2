"""Child interpreters in tests: an environment in which they import what this process imports, and
the command line that runs `vt-anpr` in one; child processes that Ctrl-C reaches and that end with
the test."""

import os
import signal
import subprocess
import sys


def child_path(*first_on_path):
    """A PYTHONPATH value: `first_on_path` followed by this interpreter's own path."""
    return os.pathsep.join([*map(str, first_on_path), *sys.path])


def child_env(*first_on_path, **variables):
    """This process's environment with PYTHONPATH from `child_path`, and `variables` added."""
    return dict(os.environ, PYTHONPATH=child_path(*first_on_path), **variables)


def vt_anpr_command(*args, prelude="", python=sys.executable):
    """The command line of `vt-anpr args...` in a child interpreter; `prelude` is Python run first
    (for example to put a stand-in module in place)."""
    entry = (f"import sys; sys.argv[0] = 'vt-anpr'; {prelude}"
             "from vantrel_anpr.vantrel_anpr_cli import main; main()")
    return [str(python), "-c", entry, *map(str, args)]


def ctrl_c_at_default():
    """Popen's `preexec_fn`: Ctrl-C (SIGINT) at its default handling in the child. A test run started
    in the background or under nohup ignores SIGINT, and children inherit that; a Python child
    installs its KeyboardInterrupt handler at start-up only when SIGINT is not ignored."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class Children:
    """The child processes of one test: each starts with Ctrl-C at its default handling and leads
    a process group of its own; `end` (the `children` fixture calls it at teardown) kills every
    group, so that what a child started in turn goes with it."""

    def __init__(self):
        self._started = []

    def start(self, args, **popen_args):
        """subprocess.Popen(args, **popen_args) in a new process group, `ctrl_c_at_default` run in
        the child."""
        process = subprocess.Popen(args, preexec_fn=ctrl_c_at_default, process_group=0, **popen_args)
        self._started.append(process)
        return process

    def end(self):
        for process in self._started:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()
            for stream in (process.stdin, process.stdout, process.stderr):
                if stream is not None:
                    stream.close()

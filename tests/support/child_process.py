"""Child interpreters in tests: an environment in which they import what this process imports, and
the command line that runs `vt-anpr` in one."""

import os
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

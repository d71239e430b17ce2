"""Exit statuses and streams of the tool as a process."""

import subprocess

import pytest

from support.child_process import child_env, vt_anpr_command


def vt_anpr(*args, cwd):
    return subprocess.run(vt_anpr_command(*args), cwd=cwd, env=child_env(), capture_output=True, text=True,
                          timeout=60)


@pytest.mark.parametrize("args, status, stdout, stderr", [
    (["version"], 0, "Vantrel ANPR CLI v", ""),
    (["--version"], 0, "Vantrel ANPR CLI v", ""),
    ([], 0, "usage: vantrel-anpr", ""),
    (["read"], 2, "", "vantrel-anpr read: error: the following arguments are required: input"),
    (["missing.jpg"], 1, "Skip: missing.jpg\nNo valid files\n", ""),
    (["gpu-info"], 0, "Vantrel ANPR System Information\n", ""),
])
def test_process_status_and_streams(tmp_path, args, status, stdout, stderr):
    done = vt_anpr(*args, cwd=tmp_path)
    assert done.returncode == status
    assert done.stdout.startswith(stdout)
    assert stderr in done.stderr
    if not stderr:
        assert done.stderr == ""

"""What loading the daemon module does, and what its namespace holds."""

import os
import subprocess
import sys

OPERATIONS = [
    "get_pid_file", "_launcher_env", "start_server", "stop_server", "_stop_by_port", "_stop_by_pid",
    "_port_for_pid", "_stop_all_servers", "_read_our_pid", "_is_anpr_server", "_query_health",
    "find_all_servers", "_list_listening_ports", "_lsof_listeners", "_extract_pid_from_ss_line",
    "_fmt_uptime", "_print_server_table", "_kill_pid_with_signal", "_find_pid_on_port", "restart_server",
    "get_status", "_start_foreground", "_start_daemon", "get_running_version", "get_installed_version",
    "upgrade_server", "_start_daemon_raw", "_kill_pid", "_wait_for_health", "_query_version",
    "_is_process_alive",
]


def run_python(code, home, **env):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, HOME=str(home), **env))


def test_namespace(daemon):
    config = sys.modules["vantrel_anpr.vantrel_anpr_server_config"]
    assert daemon.get_config_dir is config.get_config_dir
    assert daemon.load_config is config.load_config
    defined = [name for name, value in vars(daemon).items() if callable(value) and name in OPERATIONS]
    assert defined == OPERATIONS  # all 31, in their order


def test_loading_prints_nothing_and_leaves_the_configuration_folder_alone(tmp_path):
    run = run_python("import sys; out = sys.stdout\n"
                     "import vantrel_anpr.vantrel_anpr_server_daemon\n"
                     "assert sys.stdout is out and sys.stdout.encoding == out.encoding", tmp_path)
    assert run.returncode == 0, run.stderr
    assert (run.stdout, run.stderr) == ("", "")
    assert not (tmp_path / ".vantrel").exists()


def test_loading_without_the_configuration_module_fails(tmp_path):
    run = run_python(
        "import sys\n"
        "sys.modules['vantrel_anpr.vantrel_anpr_server_config'] = None\n"
        "try:\n"
        "    import vantrel_anpr.vantrel_anpr_server_daemon\n"
        "except ImportError as error:\n"
        "    print('ImportError', 'vantrel_anpr.vantrel_anpr_server_daemon' in sys.modules)\n", tmp_path)
    assert run.stdout == "ImportError False\n", run.stderr


def test_windows_console_streams_switch_to_utf8(tmp_path):
    run = run_python(
        "import io, sys\n"
        "calls = []\n"
        "class Stream(io.StringIO):\n"
        "    def reconfigure(self, **options):\n"
        "        calls.append(options)\n"
        "real = sys.stdout\n"
        "sys.stdout = Stream()\n"
        "sys.stderr = object()  # cannot be reconfigured\n"
        "sys.platform = 'win32'\n"
        "import vantrel_anpr.vantrel_anpr_server_daemon\n"
        "real.write(repr(calls))\n", tmp_path)
    assert run.stdout == "[{'encoding': 'utf-8', 'errors': 'backslashreplace'}]", run.stderr

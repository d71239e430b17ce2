"""Entry, command tree, image-path rewrite and guarded dispatch of vt-anpr."""

import pytest

HANDLERS = ("cmd_gpu_info", "cmd_gpu_setup", "cmd_mmc_setup", "cmd_mmc_backend",
            "cmd_mmc_uninstall", "cmd_model_info", "cmd_version", "cmd_server", "cmd_read")


@pytest.fixture
def seen(monkeypatch, cli):
    """Replaces every handler by a recorder of the parsed arguments it receives."""
    calls = []
    for name in HANDLERS:
        monkeypatch.setattr(cli, name, lambda args, name=name: calls.append((name, vars(args))))
    return calls


@pytest.mark.parametrize("argv, message", [
    (["read"], "the following arguments are required: input"),
    (["server", "detect"], "the following arguments are required: images"),
    (["read", "car.jpg", "--backend", "dml"], "argument --backend: invalid choice: 'dml'"),
    (["read", "car.jpg", "--confidence", "high"], "argument --confidence: invalid float value"),
    (["server", "stop", "--pid", "12.5"], "argument --pid: invalid int value"),
    (["read", "car.jpg", "--detector-mod", "x"], "unrecognized arguments: --detector-mod"),
    (["read", "car.jpg", "--bogus"], "unrecognized arguments: --bogus"),
    (["--backend", "cuda", "car.jpg"], "invalid choice: 'cuda'"),
    (["nothing-here"], "argument command: invalid choice: 'nothing-here'"),
    (["gpu-setup", "rocm"], "argument gpu_target: invalid choice: 'rocm'"),
    (["mmc-backend", "edge"], "argument backend: invalid choice: 'edge'"),
    (["mmc-setup", "--llama-variant", "rocm"], "invalid choice: 'rocm'"),
    (["read", "car.jpg", "--detector-version", "V16"], "invalid choice: 'V16'"),
    (["server", "logs", "-n", "x"], "argument --lines/-n: invalid int value: 'x'"),
    # Numbers out of what their commands take, for every integer option of the tree.
    (["server", "stop", "--pid", "1" * 30], f"argument --pid: {'1' * 30} is out of range (0 to 2147483647)"),
    (["server", "stop", "--pid", "-5"], "argument --pid: -5 is out of range (0 to 2147483647)"),
    (["server", "logs", "-n", "9" * 20],
     f"argument --lines/-n: {'9' * 20} is out of range (-9223372036854775807 to 9223372036854775807)"),
    (["server", "start", "--port", "70000"], "argument --port: 70000 is out of range (0 to 65535)"),
    (["server", "start", "--workers", "0"], "argument --workers/--threads: 0 is out of range (1 to 2147483647)"),
    (["server", "stop", "--port", "-1"], "argument --port: -1 is out of range (0 to 65535)"),
    (["server", "restart", "--port", "70000"], "argument --port: 70000 is out of range (0 to 65535)"),
    (["server", "restart", "--threads", "-1"], "argument --workers/--threads: -1 is out of range (1 to 2147483647)"),
    (["server", "upgrade", "--port", "65536"], "argument --port: 65536 is out of range (0 to 65535)"),
    (["server", "detect", "a.jpg", "--port", "65536"], "argument --port: 65536 is out of range (0 to 65535)"),
    (["server", "health", "--port", "1" * 20], f"argument --port: {'1' * 20} is out of range (0 to 65535)"),
    (["server", "mmc", "--port", "99999"], "argument --port: 99999 is out of range (0 to 65535)"),
    (["server", "region", "--port", "99999"], "argument --port: 99999 is out of range (0 to 65535)"),
    (["mmc-backend", "--port", "99999"], "argument --port: 99999 is out of range (0 to 65535)"),
])
def test_usage_errors_go_to_standard_error_with_status_2(run, seen, tmp_path, monkeypatch,
                                                          argv, message):
    monkeypatch.chdir(tmp_path)
    status, out, err, _ = run(*argv)
    assert status == 2
    assert out == ""
    assert err.startswith("usage: vantrel-anpr")
    assert "vantrel-anpr" in err.splitlines()[-1] and message in err
    assert seen == []


def test_usage_error_names_sub_parser_program(run, seen):
    status, _, err, _ = run("server", "stop", "--pid", "x")
    assert status == 2
    assert err.startswith("usage: vantrel-anpr server stop")
    assert err.splitlines()[-1].startswith("vantrel-anpr server stop: error:")


@pytest.mark.parametrize("argv, expected", [
    (["gpu-setup"], {"command": "gpu-setup", "gpu_target": "cuda"}),
    (["mmc-backend"], {"command": "mmc-backend", "backend": None, "host": None, "port": None}),
    (["mmc-setup"], {"command": "mmc-setup", "hf_endpoint": None, "server_bin": None,
                     "llama_variant": "auto", "llama_tag": None, "skip_llama": False,
                     "no_download": False}),
    (["mmc-uninstall", "-y"], {"command": "mmc-uninstall", "all": False, "models_only": False,
                               "yes": True}),
    (["server", "region"], {"command": "server", "server_command": "region", "name": None,
                            "host": None, "port": None}),
    (["server", "stop", "--port", "8001"], {"command": "server", "server_command": "stop",
                                            "force": False, "target_port": 8001,
                                            "target_pid": None, "stop_all": False}),
    (["server", "start", "--threads", "8"], {"command": "server", "server_command": "start",
                                             "host": None, "port": None, "daemon": False,
                                             "threads": 8, "config": None}),
    (["server", "start", "--workers", "8", "-d"], {"command": "server", "server_command": "start",
                                                   "host": None, "port": None, "daemon": True,
                                                   "threads": 8, "config": None}),
    (["server", "stop", "--port", "65535", "--pid", "2147483647"],
     {"command": "server", "server_command": "stop", "force": False, "target_port": 65535,
      "target_pid": 2147483647, "stop_all": False}),
    (["server", "logs", "-n", "-9223372036854775807"],
     {"command": "server", "server_command": "logs", "lines": -9223372036854775807, "follow": False}),
    (["server", "stop", "-f"], {"command": "server", "server_command": "stop", "force": True,
                                "target_port": None, "target_pid": None, "stop_all": False}),
    (["server", "logs", "-f"], {"command": "server", "server_command": "logs", "lines": 50,
                                "follow": True}),
    (["server", "logs"], {"command": "server", "server_command": "logs", "lines": 50,
                          "follow": False}),
    (["server"], {"command": "server", "server_command": None}),
    (["server", "detect", "a.jpg", "b.jpg", "--mmc", "--port", "8001"],
     {"command": "server", "server_command": "detect", "images": ["a.jpg", "b.jpg"], "mmc": True,
      "region": None, "host": None, "port": 8001}),
    (["read", "car.jpg"], {"command": "read", "input": ["car.jpg"], "detector_model": "640p_fp32",
                           "ocr_model": "fp32", "region": "univ", "detector_version": "v16",
                           "ocr_version": "v16", "backend": "cpu", "confidence": 0.5,
                           "output": None, "json": None}),
])
def test_parsed_fields(run, seen, argv, expected):
    status, _, err, _ = run(*argv)
    assert (status, err) == (0, "")
    [(_, fields)] = seen
    assert fields == expected


@pytest.mark.parametrize("argv, existing, rewritten", [
    (["car.jpg"], [], True),
    (["car.jpg", "--backend", "cuda"], [], True),
    (["sub/car"], [], True),
    (["C:\\shots"], [], True),
    (["*.jpg"], [], True),
    (["shots"], ["shots/"], True),
    (["photo"], ["photo"], True),
    (["-h"], [], False),
    (["--version"], [], False),
    *[([word], [word], False) for word in
      ("read", "version", "server", "model-info", "gpu-info", "gpu-setup", "mmc-setup",
       "mmc-backend", "mmc-uninstall")],
])
def test_image_path_rewrite(run, seen, tmp_path, monkeypatch, argv, existing, rewritten):
    monkeypatch.chdir(tmp_path)
    for name in existing:
        (tmp_path / name.rstrip("/")).mkdir() if name.endswith("/") else (tmp_path / name).touch()
    status, _, _, final_argv = run(*argv)
    if rewritten:
        assert final_argv == ["vt-anpr", "read", *argv]
        assert seen[0][0] == "cmd_read" and seen[0][1]["input"] == [argv[0]]
    else:
        assert final_argv == ["vt-anpr", *argv]
        assert all(name != "cmd_read" for name, _ in seen)


def test_unknown_bare_word_is_not_rewritten(run, seen, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    status, _, err, argv = run("photo")
    assert (status, argv) == (2, ["vt-anpr", "photo"])
    assert "invalid choice: 'photo'" in err


def test_read_word_file_does_not_double_read(run, seen, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "read").touch()
    run("read", "car.jpg")
    assert seen == [("cmd_read", seen[0][1])] and seen[0][1]["input"] == ["car.jpg"]


def test_no_command_prints_help_with_status_0(run, seen):
    status, out, err, _ = run()
    assert (status, err, seen) == (0, "", [])
    assert out.startswith("usage: vantrel-anpr")
    assert "Vantrel ANPR CLI - License Plate Detection and Recognition" in out


def test_top_level_help_lists_commands_in_order_without_read_line(run, seen):
    status, out, _, _ = run("-h")
    assert status == 0
    assert ("{gpu-info,gpu-setup,model-info,version,mmc-setup,mmc-backend,mmc-uninstall,"
            "read,server}") in out
    helps = ["Display GPU/CUDA information", "Install/switch GPU backend (cuda, directml, cpu)",
             "Show available models, regions, and backends", "Show version information",
             "Install local MMC deps and download the on-device VLM model",
             "View/switch MMC backend (cloud | local)",
             "Cleanly remove the on-device MMC llama-server and/or model",
             "Manage ANPR REST API server"]
    positions = [out.index(text) for text in helps]
    assert positions == sorted(positions)
    assert "Available commands" in out
    assert not any(line.strip().startswith("read ") or line.strip() == "read"
                   for line in out.splitlines())


def test_server_help_ends_with_the_server_usage_text(run, seen, cli):
    status, out, _, _ = run("server", "-h")
    assert status == 0
    assert out.startswith("usage: vantrel-anpr server [-h]")
    epilog = cli._SERVER_HELP.split("\n", 1)[1]
    assert out.endswith("\n" + epilog.lstrip("\n") + "\n")
    assert "\n\nServer lifecycle:\n  start    Start the ANPR REST API server\n" in out
    assert "Server commands" in out


def test_server_help_text_constant(cli):
    lines = cli._SERVER_HELP.split("\n")
    assert len(lines) == 41
    assert lines[0] == "Usage: vt-anpr server <command>"
    assert lines[31] == '  curl -X POST http://127.0.0.1:8000/api/anpr -F "image=@car.jpg"'
    assert lines[40] == "Run 'vt-anpr server <command> -h' for command options."


def test_read_help_texts(run, seen):
    status, out, _, _ = run("read", "-h")
    assert status == 0
    assert out.startswith("usage: vantrel-anpr read [-h]")
    for text in ("Input image file(s) or directory", "Detector model (v16: 320p_fp32, 640p_fp32)",
                 "Region (eup/na/kr/cn/jp/univ or country code)",
                 "Min confidence threshold (default: 0.5)", "Save results as JSON"):
        assert text in " ".join(out.split())


def test_mmc_setup_help_names_the_mirror(run, seen):
    _, out, _, _ = run("mmc-setup", "-h")
    assert "HuggingFace endpoint mirror (e.g. https://hf-mirror.com)\n" in out


@pytest.mark.parametrize("argv", [["--version"], ["version"]])
def test_version(run, cli, argv):
    status, out, err, _ = run(*argv)
    assert (status, out, err) == (0, f"Vantrel ANPR CLI v{cli.__version__}\n", "")


def test_version_line_uses_bound_version(run, cli, monkeypatch):
    monkeypatch.setattr(cli, "__version__", "2.1.0")
    assert run("version")[1] == "Vantrel ANPR CLI v2.1.0\n"


@pytest.mark.parametrize("raised, out, status", [
    (ValueError("bad thing"), "Error: bad thing\n", 1),
    (RuntimeError(""), "Error: \n", 1),
    (KeyError("k"), "Error: 'k'\n", 1),
    (KeyboardInterrupt(), "\nOperation cancelled.\n", 1),
    (SystemExit(3), "", 3),
])
def test_guarded_dispatch(run, cli, monkeypatch, raised, out, status):
    def handler(args):
        raise raised
    monkeypatch.setattr(cli, "cmd_model_info", handler)
    code, stdout, stderr, _ = run("model-info")
    assert (code, stdout, stderr) == (status, out, "")


def test_handler_result_is_ignored(run, cli, monkeypatch):
    monkeypatch.setattr(cli, "cmd_version", lambda args: False)
    assert run("version")[0] == 0

import os
import signal
import socket
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from support.child_process import child_env

GOOD = '{"make": "Ford", "make_conf": 0.876, "model": "Focus", "model_conf": 0.5}'


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # a zombie still answers kill(0); count it as gone
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def test_started_server_gets_the_command_line_and_a_free_port(local, fake_llama):
    client = local.vt_anpr_mmc_local(**fake_llama.kwargs(n_gpu_layers=7.9, ctx=2048))
    try:
        (start,) = fake_llama.log("start")
        port = client.port
        assert start["argv"] == ["-m", str(fake_llama.model), "--mmproj", str(fake_llama.mmproj),
                                 "-ngl", "7", "-c", "2048", "--host", "127.0.0.1",
                                 "--port", str(port), "--parallel", "1"]
        assert client.server_url == f"http://127.0.0.1:{port}"
        assert client._owns and client._proc == start["pid"]
        assert os.getpgid(start["pid"]) == start["pid"]  # leads its own process group
    finally:
        client.close()
    assert client._proc is None and not alive(start["pid"])


def test_given_port_is_used(local, fake_llama):
    port = local._free_port()
    with local.vt_anpr_mmc_local(**fake_llama.kwargs(port=port)) as client:
        assert client.port == port and client.server_url.endswith(f":{port}")


def test_readiness_waits_through_503(local, fake_llama):
    fake_llama.set("UNHEALTHY", 3)
    with local.vt_anpr_mmc_local(**fake_llama.kwargs()) as client:
        assert [e["n"] for e in fake_llama.log("health")] == [1, 2, 3, 4]
        assert client._proc is not None


def test_child_that_exits_early_fails_at_once(local, fake_llama):
    fake_llama.set("EXIT", 1)
    t0 = time.monotonic()
    with pytest.raises(RuntimeError, match=r"^llama-server exited early \(code 1\)$"):
        local.vt_anpr_mmc_local(**fake_llama.kwargs(startup_timeout=60))
    assert time.monotonic() - t0 < 30


def test_server_never_ready_is_stopped_and_times_out(local, fake_llama):
    fake_llama.set("UNHEALTHY", "always")
    with pytest.raises(TimeoutError, match=r"^llama-server not ready within 1.5s$"):
        local.vt_anpr_mmc_local(**fake_llama.kwargs(startup_timeout=1.5))
    (start,) = fake_llama.log("start")
    assert not alive(start["pid"])


def test_missing_program(local, fake_llama, tmp_path):
    missing = str(tmp_path / "nowhere" / "llama-server")
    with pytest.raises(FileNotFoundError, match=f"^llama-server not found: {missing}$"):
        local.vt_anpr_mmc_local(**{**fake_llama.kwargs(), "server_bin": missing})


def test_close_escalates_to_kill_when_term_is_ignored(local, fake_llama):
    fake_llama.set("IGNORE_TERM", 1)
    client = local.vt_anpr_mmc_local(**fake_llama.kwargs())
    pid = client._proc
    t0 = time.monotonic()
    client.close()
    assert time.monotonic() - t0 >= 15  # the terminate request was waited for first
    assert not alive(pid) and client._proc is None
    client.close()  # a second close does nothing


def test_context_manager_closes_and_lets_errors_pass(local, fake_llama):
    with pytest.raises(KeyError):
        with local.vt_anpr_mmc_local(**fake_llama.kwargs()) as client:
            pid = client._proc
            raise KeyError("boom")
    assert not alive(pid) and client._proc is None


def test_attached_client_starts_and_stops_nothing(local, fake_llama, children):
    port = local._free_port()
    fake_llama.replies([{"content": GOOD}])
    server = children.start([str(fake_llama.program), "--port", str(port)])
    client = local.vt_anpr_mmc_local(server_url=f"http://127.0.0.1:{port}//")
    assert client.server_url == f"http://127.0.0.1:{port}"
    assert not client._owns and client._proc is None
    with pytest.raises(AttributeError):
        client.port
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            break
        except OSError:
            time.sleep(0.05)
    fake_llama.replies([{"content": GOOD}])
    reply = client.enrich(np.zeros((100, 100, 3), np.uint8), [{"ocr": "", "ltrb": None}])
    assert reply["results"][0]["mmc_make"] == "Ford"
    client.close()
    assert server.poll() is None


@pytest.mark.parametrize("expand,expected", [(12.0, 120), (1.25, 12), (1.35, 14), (0.0, 0)])
def test_expand_is_kept_in_tenths(local, expand, expected):
    client = local.vt_anpr_mmc_local(server_url="http://127.0.0.1:9", mmc_expand=expand,
                                     target_long=640.7, max_new_tokens=99.9, jpeg_quality=80)
    assert (client._expand10, client._target_long, client._max_tok, client._jpeg_q) == (expected, 640, 99, 80)
    assert client._prompt == local._VLM_PROMPT


# --- enrich -------------------------------------------------------------------------------

@pytest.fixture
def running(local, fake_llama):
    with local.vt_anpr_mmc_local(**fake_llama.kwargs()) as client:
        yield client


def test_enrich_sends_one_request_per_plate_with_crops(running, fake_llama):
    fake_llama.replies([{"content": "Sure! " + GOOD + " done"}, {"content": None},
                        {"content": "{not json}"}])
    image = np.zeros((1080, 1920, 3), np.uint8)
    plates = [{"ocr": "A", "ltrb": [0.5, 0.5, 0.55, 0.52], "extra": object()},
              {"ocr": "B", "ltrb": [0.4, 0.6, 0.45, 0.63]}, {"ocr": "C"}]
    reply = running.enrich(image, plates)
    assert list(reply) == ["results", "mmc_model_sec", "mmc_request_sec", "mmc_backend"]
    assert reply["mmc_backend"] == "local"
    first, second, third = reply["results"]
    assert first["mmc_make"] == "Ford" and first["mmc_make_conf"] == 0.88
    assert first["mmc_plate"] == "" and first["mmc_color"] == "unknown"
    defaults = {f"mmc_{k}": ("" if k == "plate" else "unknown") for k in local_fields()}
    assert {k: v for k, v in second.items() if not k.endswith("_conf")} == defaults
    assert third == second
    chats = fake_llama.log("chat")
    assert [c["image"][:2] for c in chats] == [[1280, 360], [1280, 540], [1280, 720]]
    assert chats[0]["keys"] == ["messages", "temperature", "max_tokens"]
    assert (chats[0]["temperature"], chats[0]["max_tokens"]) == (0, 160)
    assert chats[0]["part_types"] == ["image_url", "text"]
    assert chats[0]["content_type"] == "application/json"


def local_fields():
    from vantrel_anpr import vantrel_anpr_mmc_local

    return vantrel_anpr_mmc_local._FIELDS


def test_whole_picture_is_shrunk_to_the_long_side(running, fake_llama):
    running.enrich(np.zeros((3000, 4000, 3), np.uint8), [{"ltrb": []}])
    running._generate(np.zeros((400, 1280, 3), np.uint8))
    assert [c["image"][:2] for c in fake_llama.log("chat")] == [[1280, 960], [1280, 400]]


def test_empty_plate_list(running, fake_llama):
    reply = running.enrich(np.zeros((10, 10, 3), np.uint8), [])
    assert reply["results"] == [] and reply["mmc_model_sec"] == 0.0
    assert fake_llama.log("chat") == []


def test_server_failure_on_second_plate_fails_the_call(running, fake_llama):
    fake_llama.replies([{"content": GOOD}, {"status": 500}, {"content": GOOD}])
    with pytest.raises(OSError, match=r"^HTTP error 500 Internal Server Error$"):
        running.enrich(np.zeros((100, 100, 3), np.uint8), [{"ltrb": None}] * 3)
    assert len(fake_llama.log("chat")) == 2


def test_image_must_be_three_channels(running):
    with pytest.raises(ValueError):
        running.enrich(np.zeros((10, 10), np.uint8), [{"ltrb": None}])


# --- crop geometry and reply parsing --------------------------------------------------------

@pytest.mark.parametrize("size,ltrb,expand10,shape", [
    ((1920, 1080), [0.5, 0.5, 0.55, 0.52], 120, (360, 1280)),
    ((1920, 1080), [0.4, 0.6, 0.45, 0.63], 120, (540, 1280)),
    ((640, 480), [0.1, 0.1, 0.2, 0.15], 10, (480, 1280)),
    ((100, 100), [0.5, 0.5, 0.5, 0.5], 120, (1280, 1280)),
    ((100, 100), [0.5, 0.5, 0.5, 0.5], 0, (100, 100)),
    ((1280, 720), [0, 0, 1, 1], 120, (720, 1280)),
])
def test_expand_crop_geometry(local, size, ltrb, expand10, shape):
    w, h = size
    picture = np.arange(w * h * 3, dtype=np.uint32).astype(np.uint8).reshape(h, w, 3)
    out = local._expand_crop(picture, ltrb, expand10, 1280)
    assert out.shape[:2] == shape
    if shape == (h, w):
        assert np.array_equal(out, picture)  # no resampling at all


def test_expand_crop_needs_four_numbers(local):
    with pytest.raises(IndexError):
        local._expand_crop(np.zeros((10, 10, 3), np.uint8), [0.1, 0.2], 120, 1280)


@pytest.mark.parametrize("text,error", [(None, "empty"), ("", "empty"), ("no braces", "no json"),
                                        ("} backwards {", "no json")])
def test_extract_json_errors(local, text, error):
    with pytest.raises(ValueError, match=f"^{error}$"):
        local._extract_json(text)


def test_extract_json_spans_first_to_last_brace(local):
    assert local._extract_json('x {"a": {"b": 1}} y') == {"a": {"b": 1}}
    with pytest.raises(ValueError):
        local._extract_json('{"a": 1} {"b": 2}')


@pytest.mark.parametrize("reply,key,value", [
    ({"make": " Ford\nFocus \r"}, "mmc_make", "Ford Focus"),
    ({"make": ""}, "mmc_make", ""),
    ({"make": None}, "mmc_make", "None"),
    ({"plate_conf": "0.9"}, "mmc_plate_conf", 0.9),
    ({"color_conf": "high"}, "mmc_color_conf", 0.0),
    ({"color_conf": None}, "mmc_color_conf", 0.0),
    ({"make_conf": 1.7}, "mmc_make_conf", 1.7),
    ({"type_conf": 0.125}, "mmc_type_conf", 0.12),
    ({}, "mmc_plate", ""),
    ({}, "mmc_vehicle_side", "unknown"),
])
def test_to_mmc_table(local, reply, key, value):
    out = local._to_mmc(reply)
    assert list(out) == [k for f in local._FIELDS for k in (f"mmc_{f}", f"mmc_{f}_conf")]
    assert out[key] == value


# --- no orphaned llama-server -------------------------------------------------------------

PARENT = textwrap.dedent("""
    import sys, time
    from vantrel_anpr import vantrel_anpr_mmc_local as local
    client = local.vt_anpr_mmc_local(model_path=sys.argv[1], mmproj_path=sys.argv[1],
                                     server_bin=sys.argv[2])
    print(client._proc, flush=True)
    if sys.argv[3] == "raise":
        raise RuntimeError("parent failed")
    if sys.argv[3] == "wait":
        time.sleep(60)
""")


@pytest.fixture
def llama_ended(fake_llama):
    """Kills at teardown each fake llama-server started during the test that still runs: it leads
    a process group of its own, so killing the parent that started it leaves it running."""
    yield
    for start in fake_llama.log("start"):
        try:
            with open(f"/proc/{start['pid']}/cmdline", "rb") as f:
                ours = b"fake_llama_server" in f.read()
            if ours and alive(start["pid"]):
                os.kill(start["pid"], signal.SIGKILL)
        except (FileNotFoundError, ProcessLookupError):
            pass


@pytest.mark.parametrize("ending", ["normal", "raise", "ctrl-c"])
def test_no_orphan_after_the_parent_ends(fake_llama, llama_ended, children, ending):
    parent = children.start(
        [sys.executable, "-c", PARENT, str(fake_llama.model), str(fake_llama.program),
         "wait" if ending == "ctrl-c" else ending],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env())
    pid = int(parent.stdout.readline())
    assert [e["pid"] for e in fake_llama.log("start")] == [pid]  # it was started and ready
    if ending == "ctrl-c":
        assert alive(pid)
        parent.send_signal(signal.SIGINT)
    parent.wait(60)
    # an uncaught KeyboardInterrupt ends the interpreter by SIGINT, after the exit handlers ran
    expected = {"normal": (0,), "raise": (1,), "ctrl-c": (1, -signal.SIGINT)}[ending]
    assert parent.returncode in expected
    assert not alive(pid)


def test_ctrl_c_during_start_leaves_no_child(fake_llama, llama_ended, children):
    fake_llama.set("UNHEALTHY", "always")
    parent = children.start(
        [sys.executable, "-c", PARENT, str(fake_llama.model), str(fake_llama.program), "normal"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env())
    deadline = time.monotonic() + 30
    while not fake_llama.log("health") and time.monotonic() < deadline:
        time.sleep(0.05)
    parent.send_signal(signal.SIGINT)
    _, err = parent.communicate(timeout=60)
    assert "KeyboardInterrupt" in err
    (start,) = fake_llama.log("start")
    assert not alive(start["pid"])

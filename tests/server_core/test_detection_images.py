"""The saved images of a recognition: full picture, thumbnail, crops."""

import io
import json
import os
import resource
import signal
import subprocess
import sys
import time
import urllib.request

import numpy as np
import pytest
from PIL import Image

from core_doubles import logs
from support.child_process import child_env
from support.ports import free_port


@pytest.fixture
def results(app, tmp_path):
    app.state.results_dir = tmp_path / "results"
    app.state.results_dir.mkdir()
    return app.state.results_dir / "images"


def picture(width, height, seed=3):
    """A smooth colourful picture (JPEG keeps it nearly unchanged)."""
    rng = np.random.default_rng(seed)
    coarse = Image.fromarray(rng.integers(0, 256, (9, 16, 3), dtype=np.uint8), "RGB")
    return coarse.resize((width, height), Image.BILINEAR)


def as_jpeg(img, quality):
    out = io.BytesIO()
    img.save(out, "JPEG", quality=quality)
    return Image.open(out)


def mean_difference(a, b):
    return np.abs(np.asarray(a.convert("RGB"), np.int16) - np.asarray(b.convert("RGB"), np.int16)).mean()


@pytest.mark.parametrize("box, crop", [
    ([100, 200, 300, 260], (80, 180, 320, 280)),
    ([5, 5, 50, 20], (1, 1, 54, 24)),
    ([1900, 1000, 1919, 1079], (1893, 993, 1920, 1080)),
    ([10.9, 20.2, 110.7, 40.99], (0, 10, 120, 50)),
])
def test_crop_geometry(app, results, box, crop):
    img = picture(1920, 1080)
    paths = app._save_detection_images(img, [box], 17)
    assert paths["crops"] == ["17_crop_0.jpg"]
    left, top, right, bottom = crop
    saved = Image.open(results / "17_crop_0.jpg")
    assert saved.size == (right - left, bottom - top)
    assert mean_difference(saved, img.crop(crop)) < 2


@pytest.mark.parametrize("size, thumb", [
    ((1920, 1080), (480, 270)), ((400, 300), (400, 300)), ((1080, 1920), (270, 480)),
    ((640, 480), (480, 360)), ((481, 480), (480, 479)), ((3000, 7), (480, 1)), ((1000, 333), (480, 160)),
])
def test_thumbnail_fits_and_keeps_the_aspect(app, results, size, thumb):
    paths = app._save_detection_images(picture(*size), [], 2)
    assert paths == {"full": "2_full.jpg", "thumbnail": "2_thumb.jpg", "crops": []}
    assert Image.open(results / "2_thumb.jpg").size == thumb
    assert Image.open(results / "2_full.jpg").size == size


def test_thumbnail_looks_like_the_image_librarys(app, results):
    img = picture(1920, 1080, seed=5)
    app._save_detection_images(img, [], 3)
    expected = img.copy()
    expected.thumbnail((480, 480), Image.LANCZOS)
    assert mean_difference(Image.open(results / "3_thumb.jpg"), as_jpeg(expected, 80)) < 1
    assert mean_difference(Image.open(results / "3_full.jpg"), as_jpeg(img, 80)) < 1


def test_nothing_without_an_id_or_a_results_folder(app, results):
    assert app._save_detection_images(picture(64, 48), [[1, 2, 3, 4]], None) == {}
    assert app._save_detection_images(picture(64, 48), [], 0) == {}
    app.state.results_dir = None
    assert app._save_detection_images(picture(64, 48), [], 9) == {}
    assert not results.exists()


def test_a_bad_box_ends_the_saving(app, results):
    paths = app._save_detection_images(picture(320, 240), [[10, 10, 50, 30], [1, 2, 3], [5, 5, 9, 9]], 4)
    assert paths == {"full": "4_full.jpg", "thumbnail": "4_thumb.jpg"}
    assert sorted(p.name for p in results.iterdir()) == ["4_crop_0.jpg", "4_full.jpg", "4_thumb.jpg"]
    assert logs(levels=True) == [("warning", "Image save error: not enough values to unpack (expected 4, got 3)")]


def test_existing_files_are_replaced(app, results):
    results.mkdir()
    (results / "6_full.jpg").write_bytes(b"old")
    app._save_detection_images(picture(64, 48), [], 6)
    assert Image.open(results / "6_full.jpg").size == (64, 48)


def test_unwritable_folder_is_a_warning(app, results):
    results.mkdir()
    (results / "8_full.jpg").mkdir()
    assert app._save_detection_images(picture(64, 48), [], 8) == {}
    ((level, message),) = logs(levels=True)
    assert level == "warning" and message.startswith("Image save error: [Errno 21] Is a directory")


def test_missing_results_folder_is_an_error(app, tmp_path):
    app.state.results_dir = tmp_path / "missing"
    with pytest.raises(FileNotFoundError):
        app._save_detection_images(picture(64, 48), [], 1)
    assert not (tmp_path / "missing").exists()


# A server whose files may not grow past a limit.

FILE_SIZE_LIMIT = 300_000  # past the full noise picture; the history database and logs stay below


def noise_jpeg(width, height):
    rng = np.random.default_rng(7)
    out = io.BytesIO()
    Image.fromarray(rng.integers(0, 256, (height, width, 3), dtype=np.uint8)).save(out, "JPEG", quality=90)
    return out.getvalue()


def get(url, timeout=30):
    with urllib.request.urlopen(url, timeout=timeout) as reply:
        return reply.status, reply.read()


def recognise(base, picture):
    request = urllib.request.Request(f"{base}/api/anpr/binary", data=picture, method="POST",
                                     headers={"content-type": "image/jpeg"})
    with urllib.request.urlopen(request, timeout=120) as reply:
        return json.load(reply)


def loaded(base):
    try:
        return json.loads(get(f"{base}/api/health?pretty=false", timeout=5)[1])["models_loaded"]
    except OSError:
        return False


@pytest.fixture
def limited_server(home, tmp_path):
    """`python -m vantrel_anpr.server` on 127.0.0.1 whose files may not grow past FILE_SIZE_LIMIT,
    with generated models (a few kB) from a local model server; yields its base URL once its
    models are loaded, and ends it at teardown."""
    from support import cli_demo
    from support.model_server import ModelServer

    cli_demo.write_models(tmp_path / "models")
    config = tmp_path / "server.yaml"
    config.write_text("server:\n  threads: 2\nhealth:\n  enabled: false\nmmc:\n  enabled: false\n")
    errors = tmp_path / "server.err"

    def limit_file_size():
        resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_SIZE_LIMIT, FILE_SIZE_LIMIT))

    port = free_port()
    base = f"http://127.0.0.1:{port}"
    with ModelServer(tmp_path / "models") as models, open(errors, "w") as stderr:
        child = subprocess.Popen(
            [sys.executable, "-m", "vantrel_anpr.server", "--host", "127.0.0.1", "--port", str(port),
             "--config", str(config)],
            env=child_env(HOME=str(home), VANTREL_MODEL_SERVER_URL=models.url, PYTHONDONTWRITEBYTECODE="1"),
            stdout=subprocess.DEVNULL, stderr=stderr, preexec_fn=limit_file_size)
        try:
            deadline = time.monotonic() + 120
            while not loaded(base):
                assert child.poll() is None, errors.read_text()
                assert time.monotonic() < deadline, "the server did not load its models"
                time.sleep(0.1)
            yield base
        finally:
            child.terminate()
            try:
                child.wait(timeout=30)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()


def test_picture_that_cannot_be_written_whole_leaves_nothing_behind(limited_server, home):
    from support import cli_demo

    # Python ignores SIGXFSZ, and so does the child it starts: a write past the limit fails with
    # EFBIG instead of ending the server.
    assert signal.getsignal(signal.SIGXFSZ) == signal.SIG_IGN
    base = limited_server
    whole = recognise(base, cli_demo.SAMPLE.read_bytes())
    cut = recognise(base, noise_jpeg(1920, 1080))
    assert whole["success"] and cut["success"]

    images = home / ".vantrel" / "results" / "images"
    names = sorted(os.listdir(images))
    assert f"{whole['detection_id']}_full.jpg" in names
    assert not any(name.startswith(f"{cut['detection_id']}_full") for name in names)
    assert not any(name.startswith(".") for name in names)  # no temporary left behind
    for name in names:
        Image.open(images / name).load()  # every file decodes whole

    listed = []
    for detection in (whole, cut):
        row = json.loads(get(f"{base}/api/history/{detection['detection_id']}?pretty=false")[1])
        listed += [url for url in (row["thumbnail_url"], row["full_image_url"], *row["crop_urls"]) if url]
        if detection is cut:
            assert row["full_image_url"] is None
    assert len(listed) == 4  # the sample's full picture, thumbnail and two crops
    for url in listed:
        status, body = get(base + url)
        assert status == 200
        Image.open(io.BytesIO(body)).load()
    warnings = [entry["message"] for entry in json.loads(get(f"{base}/api/logs?pretty=false")[1])
                if entry["level"] == "warning"]
    assert any(m.startswith("Image save error: [Errno 27] File too large") for m in warnings), warnings

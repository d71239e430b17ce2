"""The saved images of a recognition: full picture, thumbnail, crops."""

import io

import numpy as np
import pytest
from PIL import Image

from core_doubles import logs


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

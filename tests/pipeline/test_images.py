"""Image preparation: arrays, Pillow images and image files reach the detector alike."""

from pathlib import Path

import numpy as np
import pytest
from PIL import Image

from pipeline_doubles import Detector, PlateReader
from vantrel_anpr import vantrel_anpr_sdk as sdk


def _seen(function, image, first=None):
    detector = first or Detector()
    function(detector, image)
    return detector.images[0]


@pytest.fixture
def palette_picture():
    """A palette picture: 64 colours, each pixel one of them."""
    rng = np.random.default_rng(7)
    image = Image.fromarray(rng.integers(0, 64, size=(30, 50), dtype=np.uint8), mode="P")
    image.putpalette(rng.integers(0, 256, size=64 * 3, dtype=np.uint8).tobytes())
    return image


def _bgr(image):
    return np.ascontiguousarray(np.asarray(image.convert("RGB"))[:, :, ::-1])


def test_png_file_pillow_palette_image_and_bgr_array_give_the_same_array(tmp_path, palette_picture):
    path = tmp_path / "plate.png"
    palette_picture.save(path)
    bgr = _bgr(palette_picture)
    arrays = [
        _seen(sdk.vantrel_anpr_from_image_file, str(path)),
        _seen(sdk.vantrel_anpr_from_pil, palette_picture),
        _seen(sdk.vantrel_anpr_from_cv2, bgr),
    ]
    for array in arrays:
        assert array.dtype == np.uint8 and array.shape == (30, 50, 3)
        assert array.flags.c_contiguous
        np.testing.assert_array_equal(array, bgr)


@pytest.mark.parametrize("mode", ["RGB", "L", "LA", "RGBA", "I;16", "CMYK"])
def test_pillow_images_are_converted_by_pillow_and_reversed(mode):
    rng = np.random.default_rng(3)
    source = Image.fromarray(rng.integers(0, 256, size=(12, 9, 3), dtype=np.uint8), mode="RGB")
    image = source if mode == "RGB" else source.convert(mode)
    array = _seen(sdk.vantrel_anpr_from_pil, image)
    assert array.flags.c_contiguous and array.flags.writeable
    np.testing.assert_array_equal(array, _bgr(image))


@pytest.mark.parametrize(
    "suffix, mode",
    [(".png", "RGB"), (".png", "L"), (".png", "RGBA"), (".bmp", "RGB"), (".tiff", "RGB"), (".tif", "L")],
)
def test_lossless_files_decode_to_the_pictures_bgr_pixels(tmp_path, suffix, mode):
    rng = np.random.default_rng(5)
    image = Image.fromarray(rng.integers(0, 256, size=(16, 24, 3), dtype=np.uint8), mode="RGB").convert(mode)
    path = tmp_path / f"picture{suffix}"
    image.save(path)
    np.testing.assert_array_equal(_seen(sdk.vantrel_anpr_from_image_file, str(path)), _bgr(image))


def test_jpeg_orientation_tag_is_not_applied(tmp_path):
    image = Image.new("RGB", (40, 20), (200, 30, 10))
    exif = Image.Exif()
    exif[0x0112] = 6  # "rotate 90° clockwise to display"
    path = tmp_path / "rotated.jpg"
    image.save(path, exif=exif.tobytes(), quality=95)
    array = _seen(sdk.vantrel_anpr_from_image_file, str(path))
    assert array.shape == (20, 40, 3)
    assert abs(int(array[10, 20, 2]) - 200) < 8 and abs(int(array[10, 20, 0]) - 10) < 8


@pytest.mark.parametrize("name", ["missing.png", "notes.png", "folder", ""])
def test_unreadable_files_fail_with_one_message(tmp_path, name):
    (tmp_path / "notes.png").write_text("no picture here")
    (tmp_path / "folder").mkdir()
    path = str(tmp_path / name) if name else ""
    with pytest.raises(ValueError, match=r"^Failed to load image$"):
        sdk.vantrel_anpr_from_image_file(Detector(), path)


def test_a_path_object_after_a_detector_is_taken_as_the_reader(tmp_path, palette_picture):
    path = tmp_path / "plate.png"
    palette_picture.save(path)
    detector = Detector()
    with pytest.raises(ValueError, match=r"^Failed to load image$"):
        sdk.vantrel_anpr_from_image_file(detector, Path(path))
    assert detector.images == []


def test_reader_first_takes_the_path_in_any_path_form(tmp_path, palette_picture):
    path = tmp_path / "plate.png"
    palette_picture.save(path)
    reader = PlateReader()
    for form in (str(path), Path(path), bytes(path)):
        assert sdk.vantrel_anpr_from_image_file(reader, form)["results"][0]["ltrb"] == [0, 0, 50, 30]


def test_pillow_function_does_not_catch_a_missing_image():
    with pytest.raises(AttributeError):
        sdk.vantrel_anpr_from_pil(PlateReader(), None)

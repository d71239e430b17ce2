"""The single-pass detectors' input tensor equals the Pillow + numpy reference bit for bit."""

import numpy as np
import pytest
from PIL import Image

from support.preprocess_reference import reference


def bits(a):
    return np.ascontiguousarray(a).view(np.uint32)


@pytest.mark.parametrize("gen", ["v14", "v16"])
@pytest.mark.parametrize(
    "width, height, resolution",
    [(1920, 1080, "640p"), (7, 5, "320p"), (1, 1, "640p")],
)
def test_tensor_equals_reference(build, gen, width, height, resolution):
    name = f"pico_{resolution}_fp32" if gen == "v14" else f"{resolution}_fp32"
    detector = build(gen, name)
    image = np.random.default_rng(width).integers(0, 256, (height, width, 3), dtype=np.uint8)
    tensor = detector._preprocess(image)
    expected = reference(image, int(resolution[:3]), gen == "v14")
    assert tensor.dtype == np.float32 and tensor.shape == expected.shape
    assert np.array_equal(bits(tensor), bits(expected))


def test_array_views_are_read_in_place(build):
    detector = build("v14", "pico_320p_fp32")
    big = np.random.default_rng(3).integers(0, 256, (50, 80, 3), dtype=np.uint8)
    crop = big[5:45, 10:70]  # rows apart, not contiguous
    flipped = big[:, ::-1]  # negative column stride
    for image in (crop, flipped):
        assert np.array_equal(bits(detector._preprocess(image)), bits(reference(np.ascontiguousarray(image), 320, True)))


def test_other_objects_are_converted_to_arrays(build):
    detector = build("v16", "320p_fp32", rows=[[0.5, 0.5, 0.2, 0.2, 0.9]])
    image = np.random.default_rng(4).integers(0, 256, (30, 40, 3), dtype=np.uint8)
    assert detector.detector(Image.fromarray(image)) == detector.detector(image)


@pytest.mark.parametrize("value, expected", [(255, 1.0), (0, 0.0)])
def test_v16_white_and_black(build, value, expected):
    detector = build("v16", "320p_fp32")
    tensor = detector._preprocess(np.full((40, 60, 3), value, dtype=np.uint8))
    assert np.all(tensor == expected)


@pytest.mark.parametrize(
    "image",
    [np.zeros((20, 20), np.uint8), np.zeros((20, 20, 4), np.uint8), np.zeros((20, 20, 3), np.float32)],
    ids=["grey", "four-channel", "float"],
)
def test_images_that_are_not_8bit_bgr_fail(build, image):
    detector = build("v16", "320p_fp32")
    with pytest.raises(ValueError):
        detector.detector(image)

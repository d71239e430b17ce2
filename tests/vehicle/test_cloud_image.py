import io

import numpy as np
import pytest
from PIL import Image


@pytest.fixture
def client(mmc, cloud):
    return mmc._create_mmc_trusted("u", "s")


def decode(data):
    return Image.open(io.BytesIO(data))


def noise(height, width, channels=3, seed=1):
    shape = (height, width) if channels == 0 else (height, width, channels)
    return np.random.default_rng(seed).integers(0, 256, shape, dtype=np.uint8)


def png_bytes(array):
    buf = io.BytesIO()
    Image.fromarray(array).save(buf, "PNG", compress_level=0)
    return buf.getvalue()


def test_encoded_bytes_up_to_five_mib_pass_unchanged(client, cloud):
    data = png_bytes(noise(1150, 1250))
    assert 4 << 20 < len(data) <= 5 << 20
    assert client._to_jpeg_bytes(data) == data
    client.enrich(data, [{"ocr": "A", "ltrb": [0, 0, 1, 1]}])
    assert data in cloud.requests[0].body


def test_longer_encoded_bytes_are_decoded_scaled_and_reencoded(client):
    data = png_bytes(noise(1300, 1500))
    assert len(data) > 5 << 20
    out = decode(client._to_jpeg_bytes(data))
    assert (out.format, out.size) == ("JPEG", (640, 554))


def test_bgr_array_becomes_a_640_wide_jpeg_in_its_own_colours(client):
    bgr = np.zeros((1080, 1920, 3), np.uint8)
    bgr[:, :, 0] = 255  # blue
    out = decode(client._to_jpeg_bytes(bgr))
    assert out.size == (640, 360)
    r, g, b = out.convert("RGB").getpixel((320, 180))
    assert b > 240 and r < 20 and g < 20


def test_four_channels_are_rgba_and_two_dimensions_are_grey(client):
    rgba = np.zeros((40, 50, 4), np.uint8)
    rgba[..., 0] = 255
    r, g, b = decode(client._to_jpeg_bytes(rgba)).convert("RGB").getpixel((25, 20))
    assert r > 240 and b < 20
    grey = np.full((30, 20), 128, np.uint8)
    out = decode(client._to_jpeg_bytes(grey))
    assert out.mode == "RGB" and out.size == (20, 30)
    pixel = out.getpixel((10, 10))
    assert max(pixel) - min(pixel) <= 2


def test_image_objects_are_converted_to_rgb(client):
    picture = Image.new("P", (800, 600))
    out = decode(client._to_jpeg_bytes(picture))
    assert (out.mode, out.size) == ("RGB", (640, 480))


@pytest.mark.parametrize("size,expected", [((4000, 3000), (640, 480)), ((641, 100), (640, 99)),
                                           ((800, 600), (640, 480)), ((640, 480), (640, 480))])
def test_long_side_is_bounded_to_640(client, size, expected):
    w, h = size
    assert decode(client._to_jpeg_bytes(np.zeros((h, w, 3), np.uint8))).size == expected


@pytest.mark.parametrize("value", ["a path.jpg", None, 12, b"\x00" * ((5 << 20) + 1),
                                   np.zeros((10, 10, 3), np.float32), np.zeros((4, 4, 1), np.uint8)])
def test_unusable_images_give_empty_bytes(client, value):
    assert client._to_jpeg_bytes(value) == b""


def test_noisy_picture_is_brought_under_the_byte_limit(client, mmc):
    data = client._to_jpeg_bytes(noise(480, 640))
    assert len(data) <= mmc._MAX_JPEG_BYTES
    assert decode(data).size[0] <= 640


def test_jpeg_encode_uses_the_quality(client):
    picture = Image.fromarray(noise(100, 100))
    assert len(client._jpeg_encode(picture, 90)) > len(client._jpeg_encode(picture, 30))

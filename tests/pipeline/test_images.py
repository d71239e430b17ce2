"""Image preparation: arrays, Pillow images and image files reach the detector alike."""

import io
import json
import os
import struct
import subprocess
import sys
import zlib
from pathlib import Path

import numpy as np
import pytest
from PIL import Image, ImageCms, PngImagePlugin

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


# --- hostile files: bombs, endless or blocking sources, broken data ----------------------------

def _png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def _png_declaring(width, height):
    """A small PNG whose header declares width x height pixels (its data would not fill them)."""
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _png_chunk(b"IHDR", header)
            + _png_chunk(b"IDAT", zlib.compress(b"\0" * 1000)) + _png_chunk(b"IEND", b""))


def _jpeg_declaring(width, height):
    out = io.BytesIO()
    Image.new("RGB", (8, 8)).save(out, "JPEG")
    data = bytearray(out.getvalue())
    sof = data.index(b"\xff\xc0")
    data[sof + 5:sof + 9] = struct.pack(">HH", height, width)
    return bytes(data)


def _gif(screen, frame, offset=(0, 0)):
    """A GIF of a `screen` (width, height) with one frame of the size `frame` at `offset`, whose
    data codes a single black pixel; the background is white."""
    return (b"GIF89a" + struct.pack("<HHBBB", *screen, 0x80, 1, 0) + b"\0\0\0\xff\xff\xff"
            + b"," + struct.pack("<HHHHB", *offset, *frame, 0) + b"\x02\x02\x44\x01\0;")


BOMBS = {
    "png": _png_declaring(32000, 32000),
    "jpeg": _jpeg_declaring(65000, 65000),
    "bmp": b"BM" + struct.pack("<IHHIIiiHHIIiiII", 0, 0, 0, 54, 40, 32000, 32000, 1, 24, 0, 0, 0, 0, 0, 0),
    "ppm": b"P6\n32000 32000\n255\n" + b"\0" * 100,
    "radiance": b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 32000 +X 32000\n" + b"\0" * 100,
    "gif": b"GIF89a" + struct.pack("<HHBBB", 32000, 32000, 0, 0, 0) + b",\0\0\0\0\x01\0\x01\0\0\x02\x02D\x01\0;",
    "tga": struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, 32000, 32000, 24, 0) + b"\0" * 100,
    "just above the limit": _png_declaring(13380, 13375),
    "gif frame larger than its screen": _gif(screen=(10, 10), frame=(13380, 13375)),
    "gif frame placed past its screen": _gif(screen=(10, 10), frame=(1, 1), offset=(13379, 13374)),
}


@pytest.mark.parametrize("data", BOMBS.values(), ids=BOMBS.keys())
def test_pictures_above_the_pixel_limit_are_refused_from_their_header(tmp_path, data):
    assert "exceeds the limit of 178956970 pixels" in _load_failure(tmp_path, data)


def _load_failure(tmp_path, data):
    """The text of the cause of "Failed to load image" when `data` is recognised from a file,
    which must reach no detector."""
    path = tmp_path / "picture.img"
    path.write_bytes(data)
    detector = Detector()
    with pytest.raises(ValueError, match="^Failed to load image$") as caught:
        sdk.vantrel_anpr_from_image_file(detector, str(path))
    assert detector.images == []
    return str(caught.value.__cause__)


# Pictures cut short, damaged, or in the formats that only the image library reads.

@pytest.fixture(scope="module")
def photo():
    """A camera-like picture: smooth shading with noise, so that its JPEG data has substance."""
    rng = np.random.default_rng(8)
    y, x = np.mgrid[0:96, 0:128]
    shading = np.stack([x * 2, y * 2, x + y], -1) + rng.normal(0, 20, (96, 128, 3))
    return Image.fromarray(np.clip(shading, 0, 255).astype(np.uint8))


def _encoded(image, kind, **options):
    out = io.BytesIO()
    image.save(out, kind, **options)
    return out.getvalue()


def _png_pixel_data_end(png):
    """The offset just after the data of the last IDAT chunk."""
    at, end = 8, None
    while at < len(png):
        length, kind = struct.unpack(">I4s", png[at:at + 8])
        if kind == b"IDAT":
            end = at + 8 + length
        at += 12 + length
    return end


def _damaged_inside(jpeg):
    """The JPEG with bytes of its scan data changed, its end marker and length kept."""
    data = bytearray(jpeg)
    scan = data.index(b"\xff\xda")
    for at in range(scan + 200, len(data) - 200, 401):
        data[at] ^= 0x5A
    return bytes(data)


def _pillow_bgr(data):
    with Image.open(io.BytesIO(data)) as image:
        return _bgr(image)


def _cut(data, fraction):
    return data[: int(len(data) * fraction)]


CUT_SHORT = {
    "baseline jpeg cut at 10 %": lambda p: _cut(_encoded(p, "JPEG", quality=90), 0.10),
    "baseline jpeg cut at 50 %": lambda p: _cut(_encoded(p, "JPEG", quality=90), 0.50),
    "baseline jpeg cut at 99 %": lambda p: _cut(_encoded(p, "JPEG", quality=90), 0.99),
    "progressive jpeg cut at 50 %": lambda p: _cut(_encoded(p, "JPEG", progressive=True), 0.50),
    "png cut inside its pixel data": lambda p: (lambda d: d[: _png_pixel_data_end(d) - 200])(_encoded(p, "PNG")),
}


@pytest.mark.parametrize("make", CUT_SHORT.values(), ids=CUT_SHORT.keys())
def test_pictures_whose_data_ends_early_are_refused(tmp_path, photo, make):
    data = make(photo)
    with pytest.raises(OSError, match="truncated"):
        _pillow_bgr(data)
    assert "truncated" in _load_failure(tmp_path, data)


def _animated_gif(photo):
    frames = [photo.convert("P"), photo.transpose(Image.Transpose.ROTATE_180).convert("P")]
    return _encoded(frames[0], "GIF", save_all=True, append_images=frames[1:])


def _with_text_and_profile(photo):
    """A PNG with what cameras and editors write beside the picture: text, compressed text,
    international text and an ICC colour profile."""
    info = PngImagePlugin.PngInfo()
    info.add_text("Software", "camera")
    info.add_text("Comment", "plate " * 100, zip=True)
    info.add_itxt("Title", "Kennzeichen", lang="de")
    profile = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
    return _encoded(photo, "PNG", pnginfo=info, icc_profile=profile)


def _with_fill_byte(jpeg):
    """The JPEG with the marker byte of its first header made a fill byte (FF D8 FF FF 00 10 ...):
    FF 00 is no marker, and decoders pass over it and the header's bytes to the next marker."""
    assert jpeg[2:4] == b"\xff\xe0"
    return jpeg[:3] + b"\xff" + jpeg[4:]


# name: (file maker, largest mean difference from the image library's pixels)
WHOLE = {
    # The JPEG decoders may be different builds of the same library.
    "jpeg damaged inside": (lambda p: _damaged_inside(_encoded(p, "JPEG", quality=90)), 0.5),
    "png without its end chunk": (lambda p: _encoded(p, "PNG")[:-12], 0),
    "palette png without its end chunk": (lambda p: _encoded(p.convert("P"), "PNG")[:-12], 0),
    "png with text and a colour profile": (_with_text_and_profile, 0),
    "jpeg with a fill byte before a marker": (lambda p: _with_fill_byte(_encoded(p, "JPEG", quality=90)), 0),
    "gif, first of two frames": (_animated_gif, 0),
    "tga": (lambda p: _encoded(p, "TGA"), 0),
    "run-length tga with alpha": (lambda p: _encoded(p.convert("RGBA"), "TGA", compression="tga_rle"), 0),
    "grey tga": (lambda p: _encoded(p.convert("L"), "TGA"), 0),
}


@pytest.mark.parametrize("make, tolerance", WHOLE.values(), ids=WHOLE.keys())
def test_whole_pictures_decode_as_the_image_library_decodes_them(tmp_path, photo, make, tolerance):
    data = make(photo)
    path = tmp_path / "whole.img"
    path.write_bytes(data)
    decoded = _seen(sdk.vantrel_anpr_from_image_file, str(path))
    expected = _pillow_bgr(data)
    assert decoded.shape == expected.shape == (96, 128, 3)
    assert np.abs(decoded.astype(int) - expected).mean() <= tolerance


def test_a_nul_character_in_the_path_is_refused(tmp_path, palette_picture):
    palette_picture.save(tmp_path / "x.png")
    with pytest.raises(ValueError, match="^Failed to load image$") as caught:
        sdk.vantrel_anpr_from_image_file(Detector(), str(tmp_path / "x.png\0.evil"))
    assert str(caught.value.__cause__) == "embedded null byte"


_LOAD_IN_CHILD = """
import sys
sys.path.insert(0, sys.argv[1])
from pipeline_doubles import Detector
from vantrel_anpr import vantrel_anpr_sdk as sdk
for path in sys.argv[2:]:
    try:
        sdk.vantrel_anpr_from_image_file(Detector(), path)
    except ValueError as error:
        sys.stdout.write(f"{error}: {error.__cause__}\\n")
"""


def _load_in_child(*paths):
    """Loads each file in a fresh interpreter; returns (stdout, stderr) as the console shows them."""
    done = subprocess.run([sys.executable, "-c", _LOAD_IN_CHILD, str(Path(__file__).parent), *map(str, paths)],
                          capture_output=True, text=True, timeout=120, check=True)
    return done.stdout, done.stderr


def test_only_regular_files_are_read(tmp_path):
    fifo = tmp_path / "no-writer"
    os.mkfifo(fifo)
    out, err = _load_in_child("/dev/zero", fifo)
    assert out == (f"Failed to load image: not a regular file: '/dev/zero'\n"
                   f"Failed to load image: not a regular file: '{fifo}'\n")
    assert err == ""


def test_the_image_librarys_messages_stay_off_the_console(tmp_path, palette_picture, photo):
    good = io.BytesIO()
    palette_picture.save(good, "PNG")
    png = good.getvalue()
    damaged = bytearray(png)
    damaged[len(png) // 2] ^= 0xFF
    tiff = io.BytesIO()
    palette_picture.convert("RGB").save(tiff, "TIFF")
    files = {"cut.png": png[: len(png) // 2], "damaged.png": bytes(damaged),
             "cut.tiff": tiff.getvalue()[: len(tiff.getvalue()) // 2], "cut.jpg": _jpeg_declaring(8, 8)[:200],
             "empty.png": b"", "damaged.jpg": _damaged_inside(_encoded(photo, "JPEG")),
             "cut.gif": _animated_gif(photo)[:300], "cut.tga": _encoded(photo, "TGA")[:300]}
    files.update({f"{name}.img": make(photo) for name, make in CUT_SHORT.items()})
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    out, err = _load_in_child(*(tmp_path / name for name in files))
    assert err == ""
    assert [line.split(":")[0] for line in out.splitlines()] == ["Failed to load image"] * len(out.splitlines())
    assert "truncated" in out


# Small files that would cost far more than their size to decode.

_DECODE_IN_CHILD = """
import json, resource, sys
sys.path.insert(0, sys.argv[1])
import PIL.Image
from pipeline_doubles import Detector
from vantrel_anpr import vantrel_anpr_sdk as sdk
PIL.Image.MAX_IMAGE_PIXELS = int(sys.argv[3])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
detector = Detector()
try:
    sdk.vantrel_anpr_from_image_file(detector, sys.argv[2])
    outcome = detector.images[0].tolist()
except ValueError as error:
    outcome = str(error.__cause__)
print(json.dumps([outcome, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before]))
"""


def _decode_in_child(path, pillow_limit=Image.MAX_IMAGE_PIXELS):
    """Decodes the file in a fresh interpreter whose Pillow has `pillow_limit` as its own pixel
    limit. Returns the pixels decoded (nested lists) or the cause of the refusal, how far the
    peak memory grew during the decode (MB), and what reached standard error."""
    done = subprocess.run([sys.executable, "-c", _DECODE_IN_CHILD, str(Path(__file__).parent), str(path),
                           str(pillow_limit)], capture_output=True, text=True, timeout=120, check=True)
    outcome, grown_kb = json.loads(done.stdout)
    return outcome, grown_kb / 1024, done.stderr


# kind, the chunk's data before its compressed text, whether the chunks follow the pixel data
TEXT_BOMBS = {
    "compressed text": (b"zTXt", b"key\0\0", False),
    "international text": (b"iTXt", b"key\0\1\0\0\0", False),
    "compressed text after the pixel data": (b"zTXt", b"key\0\0", True),
}


@pytest.mark.parametrize("kind, head, after_pixels", TEXT_BOMBS.values(), ids=TEXT_BOMBS.keys())
def test_png_text_chunks_cost_nothing_however_far_they_inflate(tmp_path, kind, head, after_pixels):
    png = _encoded(Image.new("RGB", (1, 1), (1, 2, 3)), "PNG")
    eight_mb_of_text = zlib.compress(b"t" * 7_900_000, 9)
    at = png.index(b"IEND" if after_pixels else b"IDAT") - 4
    chunks = _png_chunk(kind, head + eight_mb_of_text) * 40  # 310 kB that inflate to 316 MB
    path = tmp_path / "text.png"
    path.write_bytes(png[:at] + chunks + png[at:])
    pixels, grown_mb, err = _decode_in_child(path)
    assert (pixels, err) == ([[[3, 2, 1]]], "")
    assert grown_mb < 50


def _progressive_jpeg_with_scans(total):
    """A small progressive JPEG brought to `total` scans by repeating its last scan's header with
    no data after it: each such scan is decoded over the whole picture, holding nothing."""
    rng = np.random.default_rng(9)
    data = _encoded(Image.fromarray(rng.integers(0, 256, (48, 64), dtype=np.uint8)), "JPEG", progressive=True)
    last = data.rindex(b"\xff\xda")
    header = data[last:last + 2 + int.from_bytes(data[last + 2:last + 4], "big")]
    return data[:-2] + header * (total - data.count(b"\xff\xda")) + data[-2:]


@pytest.mark.parametrize("scans", [101, 5000])
def test_jpeg_with_more_than_100_scans_is_refused(tmp_path, scans):
    assert _load_failure(tmp_path, _progressive_jpeg_with_scans(scans)) == (
        "Cannot decode image data: JPEG data has more than 100 scans")


def test_jpeg_with_100_scans_decodes_as_the_image_library_decodes_it(tmp_path):
    data = _progressive_jpeg_with_scans(100)
    path = tmp_path / "scans.jpg"
    path.write_bytes(data)
    np.testing.assert_array_equal(_seen(sdk.vantrel_anpr_from_image_file, str(path)), _pillow_bgr(data))


# Pillow's warnings.

def _with_screen(gif, width, height):
    """The GIF with its logical screen set to width x height, its frames kept."""
    return gif[:6] + struct.pack("<HH", width, height) + gif[10:]


# GIFs of a 4 x 4 screen whose first frame makes the picture 10 x 10
FRAMES_PAST_THE_SCREEN = {
    "frame larger than the screen":
        lambda: _with_screen(_encoded(Image.fromarray(np.arange(100, dtype=np.uint8).reshape(10, 10)), "GIF"), 4, 4),
    "frame placed past the screen": lambda: _gif(screen=(4, 4), frame=(1, 1), offset=(9, 9)),
}


@pytest.mark.parametrize("make", FRAMES_PAST_THE_SCREEN.values(), ids=FRAMES_PAST_THE_SCREEN.keys())
def test_pillows_own_size_warning_stays_off_the_console(tmp_path, make):
    """Pillow warns on standard error when a GIF's first frame makes the picture larger than its
    own pixel limit; that limit is lowered in the child, so that a small picture reaches it."""
    data = make()
    path = tmp_path / "frame.gif"
    path.write_bytes(data)
    pixels, _, err = _decode_in_child(path, pillow_limit=60)
    assert err == ""
    np.testing.assert_array_equal(np.array(pixels, dtype=np.uint8), _pillow_bgr(data))


_DECODE_ON_THREADS_IN_CHILD = """
import sys, threading, warnings
sys.path.insert(0, sys.argv[1])
import PIL.Image
from pipeline_doubles import Detector
from vantrel_anpr import vantrel_anpr_sdk as sdk
PIL.Image.MAX_IMAGE_PIXELS = 60
filters = list(warnings.filters)
def decode():
    for _ in range(200):
        sdk.vantrel_anpr_from_image_file(Detector(), sys.argv[2])
threads = [threading.Thread(target=decode) for _ in range(8)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(warnings.filters == filters)
warnings.warn("shown as before")
"""


def test_decodes_on_several_threads_leave_the_warning_filters_as_they_were(tmp_path):
    path = tmp_path / "frame.gif"
    path.write_bytes(FRAMES_PAST_THE_SCREEN["frame placed past the screen"]())
    done = subprocess.run([sys.executable, "-c", _DECODE_ON_THREADS_IN_CHILD, str(Path(__file__).parent), str(path)],
                          capture_output=True, text=True, timeout=120, check=True)
    assert done.stdout == "True\n"
    assert done.stderr.count("Warning") == 1 and "UserWarning: shown as before" in done.stderr

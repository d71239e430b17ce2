"""GIF files decode to the pixels of Pillow's first frame converted to RGB (reversed to
blue-green-red), are refused where Pillow cannot read them, and touch nothing process-wide."""

import io
import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

from pipeline_doubles import Detector
from support.gif_files import TRAILER, control, extension, frame, lzw_codes, packed, screen, sub_blocks
from vantrel_anpr import vantrel_anpr_sdk as sdk


def _indices(height, width, colours, seed=0):
    return np.random.default_rng(seed).integers(0, colours, (height, width)).tolist()


def _palette(count, seed=1):
    return [tuple(colour) for colour in np.random.default_rng(seed).integers(0, 256, (count, 3)).tolist()]


GREY_RAMP = [(k, k, k) for k in range(16)]


def _encoded(image, **options):
    out = io.BytesIO()
    image.save(out, "GIF", **options)
    return out.getvalue()


def _photo():
    rng = np.random.default_rng(8)
    y, x = np.mgrid[0:48, 0:64]
    shading = np.stack([x * 4, y * 4, x + y], -1) + rng.normal(0, 20, (48, 64, 3))
    return Image.fromarray(np.clip(shading, 0, 255).astype(np.uint8))


def _two_frames(photo, **options):
    second = photo.transpose(Image.Transpose.ROTATE_180)
    return _encoded(photo.convert("P"), save_all=True, append_images=[second.convert("P")], **options)


def _simple(pixels, global_colours=None, screen_size=None, before=b"", **frame_options):
    """A GIF of one frame of `pixels`, on a screen of its size unless `screen_size` is given."""
    height, width = len(pixels), len(pixels[0])
    return screen(*(screen_size or (width, height)), global_colours) + before + frame(pixels, **frame_options) + TRAILER


def _interlaced(rows):
    return _simple(_indices(rows, 5, 16, seed=rows), _palette(16), interlace=True)


def _with_later_frame(pixels):
    later = frame(_indices(30, 40, 4, seed=9), left=20, top=20, colours=_palette(4, seed=9))
    return screen(12, 10, _palette(16)) + frame(pixels) + control(1) + later + TRAILER


def _without_terminator_and_trailer():
    data = _simple(_indices(9, 13, 16), _palette(16), block=8)
    return data[:-2]


# name: maker of a GIF file that Pillow reads
SAME_AS_PILLOW = {
    "pillow: adaptive palette, interlaced": lambda: _encoded(_photo().convert("P")),
    "pillow: adaptive palette, not interlaced": lambda: _encoded(_photo().convert("P"), interlace=False),
    "pillow: grey": lambda: _encoded(_photo().convert("L")),
    "pillow: bilevel": lambda: _encoded(_photo().convert("1")),
    "pillow: 4 colours, optimised table": lambda: _encoded(_photo().quantize(4), optimize=True),
    "pillow: transparent index": lambda: _encoded(_photo().convert("P"), transparency=3),
    "pillow: first of two frames": lambda: _two_frames(_photo()),
    "pillow: first of two frames, comment and loop": lambda: _two_frames(_photo(), comment=b"plate", loop=0),
    "frame inside the screen, index 0 around it":
        lambda: _simple(_indices(5, 7, 16), _palette(16), screen_size=(20, 16), left=3, top=4),
    "frame inside the screen, transparent index around it":
        lambda: _simple(_indices(5, 7, 16), _palette(16), screen_size=(20, 16), before=control(5), left=3, top=4),
    "transparent index past the table": lambda: _simple([[1, 2]], _palette(4), screen_size=(4, 3), before=control(200)),
    "transparent index without a table": lambda: _simple([[1, 2]], screen_size=(4, 3), before=control(200)),
    "control extension longer than 4 bytes":
        lambda: _simple([[1, 2]], _palette(4), screen_size=(4, 3), before=extension(0xF9, b"\x01\0\0\x03\x02")),
    "transparent index of an earlier control kept by a later one without":
        lambda: _simple([[1, 2]], _palette(4), screen_size=(4, 3), before=control(3) + control(None)),
    "local table over the global one": lambda: _simple(_indices(6, 8, 4), _palette(16), colours=_palette(4, seed=2)),
    "local grey ramp, the global table used": lambda: _simple(_indices(6, 8, 16), _palette(16), colours=GREY_RAMP),
    "local table, no global one": lambda: _simple(_indices(6, 8, 8), colours=_palette(8)),
    "global grey ramp, grey levels past its end": lambda: _simple(_indices(6, 8, 64), GREY_RAMP),
    "no colour table, grey levels": lambda: _simple(_indices(6, 8, 256)),
    "indices past a 2-colour table": lambda: _simple(_indices(6, 8, 8), _palette(2)),
    "indices past a 4-colour local table": lambda: _simple(_indices(6, 8, 16), _palette(16), colours=_palette(4)),
    "frame past the screen's right and bottom edges":
        lambda: _simple(_indices(6, 8, 16), _palette(16), screen_size=(5, 4), left=2, top=1),
    "frame placed past the screen": lambda: _simple(_indices(2, 3, 16), _palette(16), screen_size=(4, 4), left=9, top=7),
    "screen of 0 x 0": lambda: _simple(_indices(4, 6, 16), _palette(16), screen_size=(0, 0)),
    **{f"interlaced, {rows} rows": (lambda rows=rows: _interlaced(rows)) for rows in (1, 2, 3, 4, 5, 8, 9, 17)},
    "code size 8 for 4 colours": lambda: _simple(_indices(20, 30, 4), _palette(4), code_size=8),
    "code size 2 under a 256-colour table": lambda: _simple(_indices(20, 30, 4), _palette(256), code_size=2),
    "code size 3 to 7": lambda: screen(40, 10, _palette(128)) + b"".join(
        frame(_indices(10, 40, 1 << bits, seed=bits), code_size=bits) for bits in range(3, 8)) + TRAILER,
    # Literal codes past 255 stand for the index of their low 8 bits; with code size 12 the codes are
    # 13 bits wide and the table never gets an entry.
    **{f"code size {bits}, literal codes past 255": (
        lambda bits=bits: _simple(_indices(60, 80, 1 << bits, seed=bits), _palette(256), code_size=bits))
       for bits in (9, 10, 11, 12)},
    "full code table and no clear code": lambda: _simple(_indices(120, 120, 256), _palette(256)),
    "clear code once the table is full": lambda: _simple(_indices(120, 120, 256), _palette(256), clear_at=4096),
    "clear code every few codes": lambda: _simple(_indices(30, 40, 256), _palette(256), clear_at=260),
    "one colour: codes that refer to the entry being made": lambda: _simple([[3] * 300] * 40, _palette(4)),
    "data sub-blocks of one byte": lambda: _simple(_indices(9, 13, 16), _palette(16), block=1),
    "extensions before the frame": lambda: _simple(
        _indices(6, 8, 16), _palette(16),
        before=extension(0xFE, b"a comment", b"in two blocks") + extension(0xFF, b"NETSCAPE2.0", b"\x01\x00\x00")
        + extension(0x01, bytes(12), b"plain text") + extension(0x99, b"unknown")),
    "a stray byte before the frame": lambda: _simple(_indices(6, 8, 16), _palette(16), before=b"x"),
    "first frame only, a later one reaching past the screen": lambda: _with_later_frame(_indices(10, 12, 16)),
    "data ending after the last pixel's sub-block": _without_terminator_and_trailer,
    "version 87a": lambda: b"GIF87a" + _simple(_indices(6, 8, 16), _palette(16))[6:],
}


def _decoded(tmp_path, data):
    path = tmp_path / "picture.gif"
    path.write_bytes(data)
    detector = Detector()
    sdk.vantrel_anpr_from_image_file(detector, str(path))
    return detector.images[0]


def _refusal(tmp_path, data):
    path = tmp_path / "picture.gif"
    path.write_bytes(data)
    with pytest.raises(ValueError, match="^Failed to load image$") as caught:
        sdk.vantrel_anpr_from_image_file(Detector(), str(path))
    return str(caught.value.__cause__)


def _pillow_bgr(data):
    with Image.open(io.BytesIO(data)) as image:
        return np.ascontiguousarray(np.asarray(image.convert("RGB"))[:, :, ::-1])


@pytest.mark.parametrize("make", SAME_AS_PILLOW.values(), ids=SAME_AS_PILLOW.keys())
def test_gifs_decode_to_pillows_first_frame(tmp_path, make):
    data = make()
    np.testing.assert_array_equal(_decoded(tmp_path, data), _pillow_bgr(data))


def _cut_in_pixel_data():
    data = _simple(_indices(20, 30, 16), _palette(16), block=16)
    return data[:len(data) // 2]


def _terminator_before_the_last_pixel():
    pixels = _indices(20, 30, 16)
    whole = packed(lzw_codes([i for row in pixels for i in row], 4))
    return screen(30, 20, _palette(16)) + frame(pixels)[:11] + sub_blocks(whole[:len(whole) // 2]) + TRAILER


def _with_codes(codes, code_size=2):
    """A 4 x 4 frame whose LZW data is `codes`, (code, bit width) pairs."""
    return screen(4, 4, _palette(4)) + frame([[0]], size=(4, 4))[:10] + bytes([code_size]) + sub_blocks(
        packed(codes)) + TRAILER


# name: (maker of a GIF file that Pillow refuses, the cause of the refusal)
REFUSED_AS_BY_PILLOW = {
    "code above the entry being defined": (lambda: _with_codes([(4, 3), (1, 3), (7, 3)] + [(0, 3)] * 20),
                                           "GIF pixel data is damaged"),
    "first code after a clear code above it": (lambda: _with_codes([(4, 3), (6, 3)] + [(0, 3)] * 20),
                                               "GIF pixel data is damaged"),
    "end code before the last pixel": (lambda: _with_codes([(4, 3), (1, 3), (5, 3)]), "GIF data is truncated"),
    "control extension too short for its delay":
        (lambda: _simple([[1, 2]], _palette(4), before=extension(0xF9, b"\0\0")),
         "GIF graphic control extension is damaged"),
    "control extension too short for its transparent index":
        (lambda: _simple([[1, 2]], _palette(4), before=extension(0xF9, b"\x01\0\0")),
         "GIF graphic control extension is damaged"),
    "cut inside the pixel data": (_cut_in_pixel_data, "GIF data is truncated"),
    "cut after the frame descriptor": (lambda: screen(2, 1, _palette(4)) + frame([[1, 2]])[:10], "GIF data is truncated"),
    "terminator before the last pixel": (_terminator_before_the_last_pixel, "GIF data is truncated"),
    "frame without columns": (lambda: _simple([[1]], _palette(4), size=(0, 1)), "GIF frame has no pixels"),
    "frame without rows": (lambda: _simple([[1]], _palette(4), size=(1, 0)), "GIF frame has no pixels"),
    "no frame before the trailer": (lambda: screen(4, 4, _palette(4)) + TRAILER, "GIF data holds no frame"),
    **{f"code size {bits}": ((lambda bits=bits: _with_codes([(1 << bits, bits + 1), (1, bits + 1)] * 8, bits)),
                             f"GIF LZW code size {bits} is out of range") for bits in (13, 255)},
}


@pytest.mark.parametrize("make, cause", REFUSED_AS_BY_PILLOW.values(), ids=REFUSED_AS_BY_PILLOW.keys())
def test_gifs_that_pillow_cannot_read_are_refused(tmp_path, make, cause):
    data = make()
    with pytest.raises((OSError, ValueError, EOFError)):
        _pillow_bgr(data)
    assert _refusal(tmp_path, data) == f"Cannot decode image data: {cause}"


def test_a_gif_cut_at_any_length_decodes_or_is_refused_as_pillow_has_it(tmp_path):
    """Every prefix of a file of extensions, two frames and many small data sub-blocks: where
    Pillow reads the first frame whole, so does the decoder; where it cannot, the decoder refuses."""
    data = (screen(14, 9, _palette(16)) + control(2) + extension(0xFE, b"note")
            + frame(_indices(9, 14, 16), left=0, top=0, block=5) + frame(_indices(3, 3, 16, seed=4), block=5) + TRAILER)
    decoded = refused = 0
    for size in range(len(data) + 1):
        cut = data[:size]
        try:
            expected = _pillow_bgr(cut)
        except Exception:  # noqa: BLE001 - whatever Pillow raises, the picture is refused
            assert _refusal(tmp_path, cut).startswith("Cannot decode image data"), size
            refused += 1
        else:
            np.testing.assert_array_equal(_decoded(tmp_path, cut), expected, err_msg=f"cut at {size}")
            decoded += 1
    assert decoded > 5 and refused > 50


# Files that would cost a reader far more than their size, or that no encoder writes.

_DECODE_IN_CHILD = """
import json, sys
sys.path.insert(0, sys.argv[1])
from pipeline_doubles import Detector
from vantrel_anpr import vantrel_anpr_sdk as sdk
outcomes = []
for path in sys.argv[2:]:
    detector = Detector()
    try:
        sdk.vantrel_anpr_from_image_file(detector, path)
        outcomes.append(detector.images[0].tolist())
    except ValueError as error:
        outcomes.append(str(error.__cause__))
print(json.dumps(outcomes))
"""


def _decode_in_child(tmp_path, *files):
    """Decodes each file in a fresh interpreter; returns their pixels (nested lists) or the causes
    of their refusals, and what reached standard error."""
    paths = []
    for number, data in enumerate(files):
        paths.append(tmp_path / f"{number}.gif")
        paths[-1].write_bytes(data)
    done = subprocess.run([sys.executable, "-c", _DECODE_IN_CHILD, str(Path(__file__).parent), *map(str, paths)],
                          capture_output=True, text=True, timeout=120, check=True)
    return json.loads(done.stdout), done.stderr


def _empty_extension_hiding_a_large_frame():
    """84 bytes: a 10 x 10 screen and, after an extension without data sub-blocks (21 01 00), a
    10 x 10 frame. A reader that takes the byte after that extension's terminator for a sub-block
    length passes over the frame into the bytes of its data, where a 10000 x 9000 frame follows."""
    pixels = [[(x + y) % 4 for x in range(10)] for y in range(10)]
    small = frame(pixels)
    codes = small[11:-1]
    assert len(codes) <= 34
    small = small[:11] + bytes([33]) + codes[1:].ljust(33, b"\0") + b"\0"
    large = b"," + bytes(4) + (10000).to_bytes(2, "little") + (9000).to_bytes(2, "little") + b"\0\x02"
    data = screen(10, 10) + b"!\x01\0" + small + large + b"\x0a" + bytes(10)
    assert len(data) == 84 and data[16] == 44 and data[61] == 0 and data[62:63] == b","
    return data, pixels


def test_an_extension_without_data_sub_blocks_is_read_as_the_gif_format_has_it(tmp_path):
    """The size check and the decoder read the same 10 x 10 frame; nothing reaches standard error
    (Pillow's own reader warns of a 90-million-pixel picture there)."""
    data, pixels = _empty_extension_hiding_a_large_frame()
    (decoded,), err = _decode_in_child(tmp_path, data)
    assert err == ""
    np.testing.assert_array_equal(np.array(decoded)[..., 0], pixels)


def _endless_extension():
    return screen(8, 8, _palette(4)) + b"!\xfe" + (b"\xff" + bytes(255)) * 40_000


def _many_extensions():
    return _simple([[1, 2]], _palette(4), before=control(1) * 200_000)


def _clear_codes_only():
    return screen(8, 8, _palette(4)) + frame([[0]], size=(8, 8))[:11] + sub_blocks(packed([(4, 3)] * 600_000)) + TRAILER


def _random_codes(seed):
    codes = [(4, 3)] + [(int(c), 12) for c in np.random.default_rng(seed).integers(0, 4096, 5000)]
    return screen(50, 50, _palette(4)) + frame([[0]], size=(50, 50))[:11] + sub_blocks(packed(codes)) + TRAILER


def _damaged(seed):
    data = bytearray(_simple(_indices(40, 50, 256, seed), _palette(256)))
    rng = np.random.default_rng(seed)
    for at in rng.integers(800, len(data) - 1, 20):
        data[at] = rng.integers(0, 256)
    return bytes(data)


def _code_size(bits):
    pixels = frame(_indices(8, 8, 4))
    return screen(8, 8, _palette(4)) + pixels[:10] + bytes([bits]) + pixels[11:] + TRAILER


HOSTILE = {
    "endless extension": _endless_extension,
    "200000 extensions before the frame": _many_extensions,
    "clear codes only": _clear_codes_only,
    **{f"random codes {seed}": (lambda seed=seed: _random_codes(seed)) for seed in range(3)},
    **{f"damaged pixel data {seed}": (lambda seed=seed: _damaged(seed)) for seed in range(5)},
    **{f"code size {bits}": (lambda bits=bits: _code_size(bits)) for bits in (0, 1, 9, 12, 255)},
    "frame of 65535 x 65535": lambda: _simple([[1]], _palette(4), size=(65535, 65535)),
    "frame of 65535 x 1 at 65535, 0": lambda: _simple([[1]], _palette(4), size=(65535, 1), left=65535),
    "random bytes after the screen": lambda: screen(8, 8) + np.random.default_rng(5).bytes(5000),
}


def test_hostile_gifs_are_decoded_or_refused_with_nothing_on_standard_error(tmp_path):
    outcomes, err = _decode_in_child(tmp_path, *(make() for make in HOSTILE.values()))
    assert err == ""
    for name, outcome in zip(HOSTILE, outcomes):
        assert isinstance(outcome, list) or outcome.startswith("Cannot decode image data") or (
            "exceeds the limit of 178956970 pixels" in outcome), (name, outcome)
    assert outcomes[list(HOSTILE).index("frame of 65535 x 65535")] == (
        "Image of 65535x65535 pixels exceeds the limit of 178956970 pixels")


_PEAK_MEMORY_IN_CHILD = """
import json, resource, sys, threading
sys.path.insert(0, sys.argv[1])
from pipeline_doubles import Detector
from vantrel_anpr import vantrel_anpr_sdk as sdk
def decode(path):
    try:
        sdk.vantrel_anpr_from_image_file(Detector(), path)
        return "decoded"
    except ValueError as error:
        return str(error.__cause__)
def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
assert decode(sys.argv[2]) == "decoded"
start = peak()
growth = {}
for path in sys.argv[3:]:
    outcomes = [decode(path)]
    growth[path] = [outcomes, peak() - start]
    ready = threading.Barrier(8)
    def decode_together():
        ready.wait()
        outcomes.append(decode(path))
    threads = [threading.Thread(target=decode_together) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    growth[path].append(peak() - start)
print(json.dumps(growth))
"""


def _one_pixel_of_data(width, height, interlace=False):
    """40 bytes: a frame of width x height whose data holds a clear code, one pixel and the end code."""
    data = screen(width, height, _palette(4)) + frame([[1]], size=(width, height), interlace=interlace)
    assert len(data) == 40
    return data


def test_a_truncated_frame_costs_what_its_data_holds_not_what_it_declares(tmp_path):
    """40-byte files whose frame declares 169 or 174 million pixels and holds one: each refusal raises
    the process's peak memory by a few MB (the whole picture would be over 480 MB), for one decode and
    for 8 at once, all of them together."""
    small = tmp_path / "small.gif"
    small.write_bytes(_simple(_indices(30, 40, 16), _palette(16)))
    truncated = {"13000x13000.gif": _one_pixel_of_data(13000, 13000), "60000x2900.gif": _one_pixel_of_data(60000, 2900),
                 "interlaced.gif": _one_pixel_of_data(13000, 13000, interlace=True)}
    for name, data in truncated.items():
        (tmp_path / name).write_bytes(data)
    done = subprocess.run([sys.executable, "-c", _PEAK_MEMORY_IN_CHILD, str(Path(__file__).parent), str(small),
                           *(str(tmp_path / name) for name in truncated)],
                          capture_output=True, text=True, timeout=120, check=True)
    growth = json.loads(done.stdout)
    assert len(growth) == 3
    for path, (outcomes, alone, together) in growth.items():
        assert outcomes == ["Cannot decode image data: GIF data is truncated"] * 9, path
        assert alone < 16 << 20 and together < 32 << 20, (path, alone, together)


# Pillow's GIF reader warns of pictures larger than its own pixel limit; the decoder takes no part in
# Python's warnings.

_DECODE_BESIDE_CATCH_WARNINGS = """
import sys, threading, warnings
sys.path.insert(0, sys.argv[1])
import PIL.Image
from pipeline_doubles import Detector
from vantrel_anpr import vantrel_anpr_sdk as sdk
PIL.Image.MAX_IMAGE_PIXELS = 60
sys.setswitchinterval(1e-6)
warnings.simplefilter("error")
filters = list(warnings.filters)
decoded = threading.Event()
failures = []
def decode():
    try:
        for _ in range(300):
            sdk.vantrel_anpr_from_image_file(Detector(), sys.argv[2])
    except ValueError as error:
        failures.append(str(error.__cause__))
    finally:
        decoded.set()
def catch_warnings():
    while not decoded.is_set():
        with warnings.catch_warnings():
            warnings.simplefilter("error")
threads = [threading.Thread(target=decode), threading.Thread(target=catch_warnings)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(failures, warnings.filters == filters)
try:
    warnings.warn("after the decodes")
    print("ignored")
except UserWarning:
    print("raised")
"""


def test_decodes_beside_catch_warnings_on_another_thread_leave_its_filters_in_force(tmp_path):
    """The application makes warnings errors; while a GIF larger than Pillow's own limit (lowered
    here) decodes over and over, another thread enters and leaves catch_warnings with an error
    filter. Afterwards the filters are the application's, and its error policy holds."""
    path = tmp_path / "past.gif"
    path.write_bytes(_simple([[1]], _palette(4), screen_size=(4, 4), left=9, top=9))
    done = subprocess.run([sys.executable, "-c", _DECODE_BESIDE_CATCH_WARNINGS, str(Path(__file__).parent),
                           str(path)], capture_output=True, text=True, timeout=120, check=True)
    assert done.stdout == "[] True\nraised\n"
    assert done.stderr == ""

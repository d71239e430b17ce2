"""GIF decoding of a 1920x1080 picture, warm, in one process: the package's decoder (through
vantrel_anpr_from_image_file, which reads the file and decodes its first frame) against Pillow's
Image.open(path).convert("RGB") on the same file, timed alternately in the same run. Pictures: a
photo quantized by Pillow to 256 colours with dithering (short LZW strings, the slow case), the
same not interlaced, and flat graphics of a few colours (long strings).

    PYTHONPATH=tests python3 bench/gif_decode.py [--repeat 40]

Goal: ours / Pillow at most 1.0 on each picture.
"""

import argparse
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from PIL import Image, ImageDraw

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "pipeline"))
from pipeline_doubles import Detector  # noqa: E402
from vantrel_anpr import vantrel_anpr_sdk as sdk  # noqa: E402

SIZE = (1920, 1080)


def photo():
    """The sample street scene at 1920x1080 with a camera's grain, quantized by Pillow."""
    street = Image.open(Path(__file__).resolve().parents[1] / "samples" / "street.jpg").convert("RGB")
    pixels = np.asarray(street.resize(SIZE, Image.Resampling.BICUBIC), dtype=np.float32)
    grain = np.random.default_rng(0).normal(0, 4, pixels.shape)
    return Image.fromarray(np.clip(pixels + grain, 0, 255).astype(np.uint8)).quantize(256)


def graphics():
    image = Image.new("P", SIZE, 0)
    image.putpalette([value for k in range(16) for value in ((k * 53) % 256, (k * 97) % 256, (k * 29) % 256)])
    draw = ImageDraw.Draw(image)
    rng = np.random.default_rng(3)
    for _ in range(300):
        x, y = rng.integers(0, SIZE[0]), rng.integers(0, SIZE[1])
        box = [x, y, x + rng.integers(10, 400), y + rng.integers(10, 200)]
        (draw.rectangle if rng.random() < 0.5 else draw.ellipse)(box, fill=int(rng.integers(1, 16)))
    for row in range(0, SIZE[1], 40):
        draw.text((10, row), "ANPR 0123456789 " * 12, fill=15)
    return image


def ours(path):
    detector = Detector()
    sdk.vantrel_anpr_from_image_file(detector, str(path))
    return detector.images[0]


def pillow(path):
    with Image.open(path) as image:
        return image.convert("RGB")


def timed(fn, path, repeat, times):
    for _ in range(repeat):
        start = time.perf_counter()
        fn(path)
        times.append(time.perf_counter() - start)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=40)
    args = parser.parse_args()
    folder = Path(tempfile.mkdtemp())
    cases = [("photo, interlaced", photo(), {}), ("photo, not interlaced", photo(), {"interlace": False}),
             ("flat graphics", graphics(), {})]
    for label, image, options in cases:
        path = folder / "picture.gif"
        image.save(path, "GIF", **options)
        assert np.array_equal(ours(path), np.asarray(pillow(path))[:, :, ::-1]), label
        ours_times, pillow_times = [], []
        for _ in range(5):  # alternately, so that both see the same machine load
            timed(ours, path, args.repeat // 5, ours_times)
            timed(pillow, path, args.repeat // 5, pillow_times)
        mine, theirs = np.median(ours_times), np.median(pillow_times)
        print(f"{label} ({path.stat().st_size // 1024} KiB): ours {mine * 1e3:.2f} ms (best {min(ours_times) * 1e3:.2f}), "
              f"Pillow {theirs * 1e3:.2f} ms (best {min(pillow_times) * 1e3:.2f}), ours / Pillow {mine / theirs:.2f} "
              f"(goal <= 1.0)")


if __name__ == "__main__":
    main()

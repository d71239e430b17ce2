"""The sample street picture and the synthetic v16 models that recognise its plates.

The models are generated, not trained:
- the detector (v16 "640p_fp32") reports fixed boxes, the plate positions of the sample picture,
  as fractions of the picture size;
- the reader (v16 "fp32") chooses between two plate texts by the brightness of the crop it is
  given: a bright (white) plate reads WHITE_TEXT, a darker (yellow) plate reads YELLOW_TEXT.

So `vt-anpr read` on the sample finds both plates and reads each plate's own text, going through
the real model store, detector, reader, pipeline and drawing.

    python3 -m support.cli_demo --models DIR [--sample PATH]

writes the model files under DIR in the layout of the model server (v16/...), and the sample
picture when asked.
"""

from __future__ import annotations

import argparse
import json
from pathlib import Path

import numpy as np
from PIL import Image, ImageDraw, ImageFont

from support import detector_models, reader_models

SIZE = (960, 540)
WHITE_TEXT = "AB123CD"
YELLOW_TEXT = "XY98KR"
# Plate boxes (x1, y1, x2, y2) in picture pixels, with their colours and texts.
PLATES = [
    ((214, 394, 350, 426), (250, 250, 250), WHITE_TEXT),
    ((622, 340, 742, 372), (255, 204, 0), YELLOW_TEXT),
]
SAMPLE = Path(__file__).resolve().parents[2] / "samples" / "street.jpg"

DETECTOR_FILE = "v16/vantrel_anpr_d_v16_640p_fp32.dat"
READER_FILE = "v16/vantrel_anpr_r_v16_fp32.dat"
READER_CONFIG_FILE = "v16/vantrel_anpr_r_v16_fp32_config.dat"
READER_POSITIONS = 10
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"


def _font(size):
    try:
        return ImageFont.truetype(FONT, size)
    except OSError:
        return ImageFont.load_default()


def draw_sample() -> Image.Image:
    """A simple street: sky, buildings, road and two cars carrying the plates."""
    w, h = SIZE
    image = Image.new("RGB", SIZE, (150, 190, 225))
    draw = ImageDraw.Draw(image)
    for x, top, colour in [(0, 120, (120, 110, 100)), (230, 60, (160, 150, 135)),
                           (520, 140, (110, 120, 130)), (760, 90, (140, 125, 110))]:
        draw.rectangle([x, top, x + 240, 300], fill=colour)
        for wx in range(x + 20, x + 220, 50):
            for wy in range(top + 20, 280, 45):
                draw.rectangle([wx, wy, wx + 25, wy + 25], fill=(200, 215, 230))
    draw.rectangle([0, 300, w, h], fill=(70, 70, 75))
    for x in range(0, w, 120):
        draw.rectangle([x, 470, x + 60, 478], fill=(230, 230, 230))
    cars = [((140, 300, 425, 455), (180, 30, 40)), ((575, 270, 790, 395), (40, 70, 150))]
    for (x1, y1, x2, y2), colour in cars:
        draw.rounded_rectangle([x1, y1 + 40, x2, y2], radius=18, fill=colour)
        draw.rounded_rectangle([x1 + 30, y1, x2 - 30, y1 + 60], radius=14, fill=colour)
        draw.rectangle([x1 + 45, y1 + 10, x2 - 45, y1 + 50], fill=(170, 200, 220))
        draw.ellipse([x1 + 10, y2 - 25, x1 + 60, y2 + 15], fill=(20, 20, 20))
        draw.ellipse([x2 - 60, y2 - 25, x2 - 10, y2 + 15], fill=(20, 20, 20))
    for (x1, y1, x2, y2), colour, text in PLATES:
        draw.rectangle([x1, y1, x2, y2], fill=colour, outline=(20, 20, 20), width=2)
        font = _font(int((y2 - y1) * 0.72))
        left, top, right, bottom = draw.textbbox((0, 0), text, font=font)
        tx = (x1 + x2 - (right - left)) / 2 - left
        ty = (y1 + y2 - (bottom - top)) / 2 - top
        draw.text((tx, ty), text, fill=(15, 15, 15), font=font)
    return image


def write_sample(path: Path = SAMPLE) -> Path:
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    draw_sample().save(path, quality=90)
    return path


def _brightness(picture: np.ndarray, box) -> float:
    x1, y1, x2, y2 = box
    return float(picture[y1:y2, x1:x2].astype(np.float64).mean() / 255.0)


def write_models(folder: Path, sample: Path = SAMPLE) -> list[Path]:
    """Writes the detector, the reader and its configuration in the model server's layout."""
    folder = Path(folder)
    (folder / "v16").mkdir(parents=True, exist_ok=True)
    w, h = SIZE
    rows = detector_models.single_pass_rows([box for box, _, _ in PLATES], w, h, score=0.91)
    detector = detector_models.save(detector_models.single_pass_model(640, rows),
                                    folder / DETECTOR_FILE)

    # logits = base + brightness * slope = S_yellow + k * (brightness - c) * (S_white - S_yellow):
    # the white text wins above the threshold c, the yellow text below it.
    picture = np.asarray(Image.open(sample).convert("RGB"))
    bright = _brightness(picture, PLATES[0][0])
    dark = _brightness(picture, PLATES[1][0])
    threshold = (bright + dark) / 2
    k = 2.0 / max(bright - dark, 1e-3)  # k * (brightness - c) is +1 on the white plate, -1 on the yellow
    s_white = reader_models.scores_for_text(WHITE_TEXT, READER_POSITIONS)
    s_yellow = reader_models.scores_for_text(YELLOW_TEXT, READER_POSITIONS)
    difference = s_white - s_yellow
    base = s_yellow - k * threshold * difference
    slope = k * difference
    files = reader_models.write_single_pass_model(
        folder / "v16", "reader", base, slope,
        config=reader_models.reader_config(max_seq_length=READER_POSITIONS))
    reader = folder / READER_FILE
    config = folder / READER_CONFIG_FILE
    files.model.replace(reader)
    files.config.replace(config)
    json.loads(config.read_text())  # the configuration stays plain JSON
    return [detector, reader, config]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--models", required=True, help="folder for the model files")
    parser.add_argument("--sample", help="also draw the sample picture to this path")
    args = parser.parse_args()
    sample = write_sample(Path(args.sample)) if args.sample else SAMPLE
    for path in write_models(Path(args.models), sample):
        print(path)


if __name__ == "__main__":
    main()

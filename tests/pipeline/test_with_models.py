"""Recognition with the package's own detector and readers, on generated models.

The readers' models read "B" for a bright crop and "D" for a dark one, so a result shows
whether the reader was handed the plate or something else."""

import numpy as np
import pytest
from PIL import Image

from support import reader_models as rm
from support.detector_models import save, single_pass_model, single_pass_rows
from vantrel_anpr import vantrel_anpr_sdk as sdk

WIDTH, HEIGHT = 640, 360
PLATES = [(100, 50, 300, 110), (400, 200, 560, 250)]


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    import vantrel_anpr.vantrel_anpr_d_v16 as d16
    import vantrel_anpr.vantrel_anpr_p as store
    from vantrel_anpr import vantrel_anpr_r_v14, vantrel_anpr_r_v15, vantrel_anpr_r_v16

    folder = tmp_path_factory.mktemp("models")
    detector_path = save(single_pass_model(320, single_pass_rows(PLATES, WIDTH, HEIGHT)), folder / "detector.onnx")
    dark, bright = rm.scores_for_text("D", 3), rm.scores_for_text("B", 3)
    # v16 scales pixels to 0..1; the default v14 config to -1..1 with mean = std = 0.5.
    reader_files = {
        "v16": rm.write_single_pass_model(folder, "v16", dark - 50 * (bright - dark), 100 * (bright - dark)),
        "v14": rm.write_single_pass_model(folder, "v14", dark, 100 * (bright - dark)),
        # Channels normalised unlike each other: the reading depends on their order.
        "v15": rm.write_single_pass_model(folder, "v15", dark - 2 * (bright - dark), 4 * (bright - dark),
                                          config=rm.reader_config(mean=(0.1, 0.5, 0.9), std=(0.2, 0.4, 0.8))),
    }
    patches = {
        (d16, "download_anpr_detector_v16_model"): lambda name: str(detector_path),
        (store, "download_anpr_ocr_v16_model"): lambda name: reader_files["v16"].paths,
        (store, "download_anpr_ocr_v14_model"): lambda name: reader_files["v14"].paths,
        (store, "download_anpr_ocr_v15_model"): lambda name: reader_files["v15"].paths,
    }
    saved = {key: getattr(*key) for key in patches}
    for (module, name), value in patches.items():
        setattr(module, name, value)
    class RecordingReader(vantrel_anpr_r_v16.vt_anpr_ocr_v16_base):
        """The package's v16 reader with a predict of its own: a foreign reader."""

        def __init__(self, *args):
            super().__init__(*args)
            self.inputs = []

        def predict(self, image):
            self.inputs.append(image)
            return super().predict(image)

    try:
        yield {
            "detector": d16.vt_anpr_detector_v16("320p_fp32", "cpu"),
            "v16": vantrel_anpr_r_v16.vt_anpr_ocr_v16("fp32", "univ", "cpu"),
            "v14": vantrel_anpr_r_v14.vt_anpr_ocr_v14("small_fp32", "univ", "cpu"),
            "v15": vantrel_anpr_r_v15.vt_anpr_ocr_v15("small_int8", "univ", "cpu"),
            "recording": RecordingReader("fp32", "univ", "cpu"),
        }
    finally:
        for (module, name), value in saved.items():
            setattr(module, name, value)


@pytest.fixture
def street(tmp_path):
    """A dark picture with two bright plates, as a PNG file and as a BGR array."""
    image = np.full((HEIGHT, WIDTH, 3), 5, np.uint8)
    for x1, y1, x2, y2 in PLATES:
        image[y1:y2, x1:x2] = 250
    path = tmp_path / "street.png"
    Image.fromarray(image).save(path)
    return str(path), image


@pytest.mark.parametrize("generation", ["v14", "v16"])
def test_plates_are_found_and_read(models, street, generation):
    path, image = street
    from_file = sdk.vantrel_anpr_from_image_file(models["detector"], models[generation], path)
    from_array = sdk.vantrel_anpr_from_cv2(models["detector"], models[generation], image)
    for out in (from_file, from_array):
        assert [(r["ocr"], r["ltrb"]) for r in out["results"]] == [("B", list(PLATES[0])), ("B", list(PLATES[1]))]
        assert all(type(r["ocr_conf"]) is int and 0 < r["ocr_conf"] <= 100 for r in out["results"])
        assert all(r["ltrb_conf"] == 89 for r in out["results"])  # float32 0.9 x 100, truncated


@pytest.mark.parametrize("generation", ["v14", "v16"])
def test_reader_alone_reads_the_whole_dark_picture(models, street, generation):
    _, image = street
    (row,) = sdk.vantrel_anpr_from_cv2(models[generation], image)["results"]
    assert (row["ocr"], row["ltrb"], row["ltrb_conf"]) == ("D", [0, 0, WIDTH, HEIGHT], 100)


@pytest.mark.parametrize("generation", ["v15", "v16"])
def test_own_reader_reads_each_crop_as_its_image_object(models, generation):
    reader = models[generation]
    # Plates whose channels differ, at grey levels that put the confidence between its extremes,
    # so a crop read differently (another region, another channel order) shows in the reading.
    rng = np.random.default_rng(3)
    image = rng.integers(0, 40, (HEIGHT, WIDTH, 3), dtype=np.uint8)
    for i, (x1, y1, x2, y2) in enumerate(PLATES):
        for c, level in enumerate((60 + 40 * i, 120, 170 - 30 * i)):
            image[y1:y2, x1:x2, c] = rng.integers(level, level + 20, (y2 - y1, x2 - x1), dtype=np.uint8)
    out = sdk.vantrel_anpr_from_cv2(models["detector"], reader, image)
    crops = [image[y1:y2, x1:x2] for x1, y1, x2, y2 in PLATES]
    expected = [tuple(reader.predict(Image.fromarray(crop))) for crop in crops]
    assert [(r["ocr"], r["ocr_conf"]) for r in out["results"]] == expected
    assert all(0 < conf < 100 for _, conf in expected)
    if generation == "v15":
        swapped = [tuple(reader.predict(Image.fromarray(np.ascontiguousarray(crop[:, :, ::-1])))) for crop in crops]
        assert swapped != expected


def test_foreign_reader_still_gets_image_objects(models, street):
    _, image = street
    reader = models["recording"]
    reader.inputs.clear()
    out = sdk.vantrel_anpr_from_cv2(models["detector"], reader, image)
    assert [r["ocr"] for r in out["results"]] == ["B", "B"]
    assert [type(i) for i in reader.inputs] == [Image.Image, Image.Image]
    assert [(i.mode, i.size) for i in reader.inputs] == [("RGB", (x2 - x1, y2 - y1)) for x1, y1, x2, y2 in PLATES]
    reader.inputs.clear()
    sdk.vantrel_anpr_from_cv2(reader, image)
    assert [(type(i), i.size) for i in reader.inputs] == [(Image.Image, (WIDTH, HEIGHT))]


def test_four_channel_picture_is_read_through_its_rgb_conversion(models, street):
    _, image = street
    bgra = np.concatenate([image, np.full((HEIGHT, WIDTH, 1), 255, np.uint8)], axis=2)
    (row,) = sdk.vantrel_anpr_from_cv2(models["v16"], bgra)["results"]
    assert (row["ocr"], row["ltrb"]) == ("D", [0, 0, WIDTH, HEIGHT])

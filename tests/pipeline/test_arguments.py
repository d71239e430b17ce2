"""Argument layouts of the one-call functions and their resolution."""

from pathlib import Path

import numpy as np
import pytest
from PIL import Image

from pipeline_doubles import Client, Detector, PlateReader, picture
from vantrel_anpr import vantrel_anpr_sdk as sdk

DET, READER, CLIENT, OTHER = Detector(), PlateReader(), Client(), object()
IMAGES = {
    "cv2": np.zeros((4, 4, 3), np.uint8),
    "pil": Image.new("RGB", (4, 4)),
    "file": "picture.png",
}
RESOLVERS = {"cv2": sdk._resolve_args_cv2, "pil": sdk._resolve_args_pil, "file": sdk._resolve_args_file}

# (arguments with "IMG" for the image of the function's kind) -> (detector, reader, image, client)
LAYOUTS = [
    ((DET, "IMG", None, None), (DET, None, "IMG", None)),
    ((DET, "IMG", CLIENT, None), (DET, None, "IMG", CLIENT)),
    ((DET, "IMG", CLIENT, OTHER), (DET, None, "IMG", CLIENT)),
    ((DET, READER, "IMG", None), (DET, READER, "IMG", None)),
    ((DET, READER, "IMG", CLIENT), (DET, READER, "IMG", CLIENT)),
    ((DET, None, "IMG", CLIENT), (DET, None, "IMG", CLIENT)),
    ((DET, OTHER, "IMG", None), (DET, OTHER, "IMG", None)),
    ((READER, "IMG", None, None), (None, READER, "IMG", None)),
    ((READER, "IMG", CLIENT, OTHER), (None, READER, "IMG", CLIENT)),
]


def _fill(values, image):
    return tuple(image if v == "IMG" else v for v in values)


@pytest.mark.parametrize("kind", sorted(RESOLVERS))
@pytest.mark.parametrize("args, expected", LAYOUTS)
def test_layout_table(kind, args, expected):
    image = IMAGES[kind]
    resolved = RESOLVERS[kind](*_fill(args, image))
    assert len(resolved) == 4
    for got, want in zip(resolved, _fill(expected, image)):
        assert got is want


@pytest.mark.parametrize(
    "kind, second",
    [
        ("cv2", [[0, 0, 0]]),  # a nested list is no array
        ("pil", np.zeros((4, 4, 3), np.uint8)),  # an array is no Pillow image
        ("file", Path("picture.png")),  # a path object is no path text
        ("file", b"picture.png"),
    ],
)
def test_a_second_argument_of_another_kind_is_taken_as_the_reader(kind, second):
    assert RESOLVERS[kind](DET, second, "third", "fourth") == (DET, second, "third", "fourth")


class _Both:
    def detector(self, img):
        return []

    def predict(self, img):
        return ("", 0)


class _NotCallable:
    detector = "not an operation"
    predict = None


@pytest.mark.parametrize(
    "obj, is_det, is_ocr",
    [(DET, True, False), (READER, False, True), (_Both(), True, True), (None, False, False),
     (_NotCallable(), False, False), (np.zeros(3), False, False)],
)
def test_model_tests_are_capability_tests(obj, is_det, is_ocr):
    assert sdk._is_det_model(obj) is is_det
    assert sdk._is_ocr_model(obj) is is_ocr


def test_an_object_offering_both_operations_counts_as_a_detector():
    both = _Both()
    image = IMAGES["cv2"]
    assert sdk._resolve_args_cv2(both, image, None, None) == (both, None, image, None)


@pytest.mark.parametrize(
    "first", [None, 5, "detector", IMAGES["cv2"], IMAGES["pil"], _NotCallable(), Path("a.png")]
)
@pytest.mark.parametrize("kind", sorted(RESOLVERS))
def test_first_argument_neither_detector_nor_reader_is_a_type_error(kind, first):
    with pytest.raises(TypeError, match=r"^First arg must be a detector or OCR model$"):
        RESOLVERS[kind](first, IMAGES[kind], None, None)


@pytest.mark.parametrize(
    "function, image",
    [
        (sdk.vantrel_anpr_from_cv2, IMAGES["cv2"]),
        (sdk.vantrel_anpr_from_pil, IMAGES["pil"]),
        (sdk.vantrel_anpr_from_image_file, "/no/such/file.png"),  # the file is never opened
    ],
)
def test_public_functions_refuse_a_bad_first_argument_before_touching_anything(function, image):
    reader = PlateReader()
    with pytest.raises(TypeError, match="First arg must be a detector or OCR model"):
        function(42, reader, image)
    assert reader.inputs == []


def test_public_functions_take_arguments_by_name():
    image = picture()
    detector = Detector([(10, 10, 50, 30)])
    client = Client({"results": [], "mmc_request_sec": 0.5})
    out = sdk.vantrel_anpr_from_cv2(anpr_d_or_ocr=detector, anpr_r_or_img=image, img_or_mmc=client)
    assert client.calls and out["mmc_request_sec"] == 0.5
    unused = Client()
    sdk.vantrel_anpr_from_cv2(detector, image, mmc=unused)  # the image is second: mmc is not used
    sdk.vantrel_anpr_from_cv2(PlateReader(), image, None, mmc=unused)  # reader first: likewise
    assert unused.calls == []


@pytest.mark.parametrize(
    "function", [sdk.vantrel_anpr_from_cv2, sdk.vantrel_anpr_from_pil, sdk.vantrel_anpr_from_image_file]
)
def test_argument_count(function):
    with pytest.raises(TypeError):
        function()
    with pytest.raises(TypeError):
        function(DET, None, None, None, None)


def test_layouts_run_the_stages_they_name():
    image = picture()
    detector, reader, client = Detector([(10, 10, 50, 30)]), PlateReader(), Client()
    only_detector = sdk.vantrel_anpr_from_cv2(detector, image)
    assert only_detector["results"][0]["ocr"] == "" and reader.inputs == []
    sdk.vantrel_anpr_from_cv2(detector, None, image)
    assert reader.inputs == []
    assert sdk.vantrel_anpr_from_cv2(detector, reader, image)["results"][0]["ocr"] == "P1"
    whole = sdk.vantrel_anpr_from_cv2(reader, image)["results"]
    assert [r["ltrb"] for r in whole] == [[0, 0, 200, 120]]
    sdk.vantrel_anpr_from_cv2(detector, image, client)
    assert len(client.calls) == 1


def test_another_object_in_the_reader_position_fails_when_it_is_read():
    with pytest.raises(AttributeError):
        sdk.vantrel_anpr_from_cv2(Detector([(10, 10, 50, 30)]), object(), picture())

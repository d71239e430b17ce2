"""The recognition pass: crops, readers, the result records and their number types."""

import numpy as np
import pytest
from PIL import Image

from pipeline_doubles import Client, Detector, PlateReader, picture, vt_anpr_ocr_v14_base
from vantrel_anpr import vantrel_anpr_sdk as sdk


def _types(record):
    return [(key, type(value)) for key, value in record.items()]


def test_detector_only_records():
    out = sdk.vantrel_anpr_from_cv2(Detector([(10.7, 20.2, 50.9, 40.5)], [0.29], key="box"), picture())
    assert list(out) == ["results", "ltrb_proc_sec", "ocr_proc_sec"]
    assert out["results"] == [{"ocr": "", "ocr_conf": 0.0, "ltrb": [10, 20, 50, 40], "ltrb_conf": 28}]
    assert _types(out["results"][0]) == [("ocr", str), ("ocr_conf", float), ("ltrb", list), ("ltrb_conf", int)]
    assert all(type(v) is int for v in out["results"][0]["ltrb"])
    assert type(out["ltrb_proc_sec"]) is float and out["ocr_proc_sec"] == 0.0


def test_reader_values_are_copied_unchanged_and_crops_are_the_truncated_box():
    image = picture()
    reader = PlateReader([("AB 123", 97)])
    out = sdk.vantrel_anpr_from_cv2(Detector([(10.7, 20.2, 50.9, 40.5)], [np.float32(0.5)]), reader, image)
    row = out["results"][0]
    assert _types(row) == [("ocr", str), ("ocr_conf", int), ("ltrb", list), ("ltrb_conf", int)]
    assert (row["ocr"], row["ocr_conf"], row["ltrb_conf"]) == ("AB 123", 97, 50)
    (crop,) = reader.inputs
    # One image object per crop, mode RGB, holding the crop's blue-green-red bytes unchanged.
    assert isinstance(crop, Image.Image) and crop.mode == "RGB"
    np.testing.assert_array_equal(np.asarray(crop), image[20:40, 10:50])


@pytest.mark.parametrize(
    "box, window",
    [
        ((-10.5, -5.2, 30.9, 20.1), (slice(0, 20), slice(0, 30))),  # clamped at 0, not counted from the end
        ((150.0, 100.0, 400.0, 300.0), (slice(100, 120), slice(150, 200))),  # beyond the far edges
    ],
)
def test_boxes_reaching_outside_are_cut_at_the_edges_and_reported_as_given(box, window):
    image = picture()
    reader = PlateReader()
    row = sdk.vantrel_anpr_from_cv2(Detector([box], key="box"), reader, image)["results"][0]
    assert row["ltrb"] == [int(v) for v in box]
    np.testing.assert_array_equal(np.asarray(reader.inputs[0]), image[window])


@pytest.mark.parametrize("use_reader", [False, True])
@pytest.mark.parametrize(
    "box", [(12.3, 10, 12.9, 30), (10, 40, 50, 40.7), (-30, -20, -10, -5), (300, 10, 350, 30)]
)
def test_empty_crops_give_no_result(box, use_reader):
    reader = PlateReader() if use_reader else None
    detector = Detector([(10, 10, 50, 30), box, (60, 10, 90, 30)], key="box")
    out = sdk.vantrel_anpr_from_cv2(detector, reader, picture())
    assert [r["ltrb"] for r in out["results"]] == [[10, 10, 50, 30], [60, 10, 90, 30]]


def test_bbox_is_preferred_over_box():
    detector = Detector()
    detector.detections = [{"bbox": [1, 2, 30, 40], "box": [50, 50, 60, 60], "score": 0.5}]
    assert sdk.vantrel_anpr_from_cv2(detector, picture())["results"][0]["ltrb"] == [1, 2, 30, 40]
    assert sdk._get_box({"box": [1, 2, 3, 4]}) == [1, 2, 3, 4]


@pytest.mark.parametrize(
    "detection, error",
    [
        ({"score": 0.5}, KeyError),
        ({"bbox": [1, 2, 30], "score": 0.5}, ValueError),
        ({"bbox": [1, 2, 30, 40, 50], "score": 0.5}, ValueError),
        ({"bbox": [1, 2, 30, 40]}, KeyError),
    ],
)
def test_malformed_detections_end_the_call(detection, error):
    detector = Detector()
    detector.detections = [detection]
    with pytest.raises(error):
        sdk.vantrel_anpr_from_cv2(detector, picture())


def test_batch_reader_gets_the_non_empty_crops_in_one_list():
    image = picture()
    reader = vt_anpr_ocr_v14_base()
    detector = Detector([(10, 10, 50, 30), (12.3, 10, 12.9, 30), (60, 40, 100, 70)], [0.9, 0.8, 0.7])
    out = sdk.vantrel_anpr_from_cv2(detector, reader, image)
    (crops,) = reader.calls
    assert isinstance(crops, list) and len(crops) == 2
    np.testing.assert_array_equal(crops[0], image[10:30, 10:50])
    np.testing.assert_array_equal(crops[1], image[40:70, 60:100])
    assert [(r["ocr"], r["ocr_conf"], r["ltrb"], r["ltrb_conf"]) for r in out["results"]] == [
        ("B0", 80, [10, 10, 50, 30], 90),
        ("B1", 81, [60, 40, 100, 70], 70),
    ]


def test_batch_reader_with_only_empty_crops_is_not_called():
    reader, client = vt_anpr_ocr_v14_base(), Client()
    out = sdk.vantrel_anpr_from_cv2(Detector([(5, 5, 5, 9)]), reader, picture(), client)
    assert reader.calls == [] and client.calls == []
    assert out == {"results": [], "ltrb_proc_sec": out["ltrb_proc_sec"], "ocr_proc_sec": 0.0}


def test_batch_reader_returning_more_readings_than_crops_is_an_index_error_and_fewer_drop_boxes():
    detector = Detector([(10, 10, 50, 30), (60, 40, 100, 70)])
    with pytest.raises(IndexError):
        sdk.vantrel_anpr_from_cv2(detector, vt_anpr_ocr_v14_base(extra=1), picture())
    out = sdk.vantrel_anpr_from_cv2(detector, vt_anpr_ocr_v14_base(missing=1), picture())
    assert [r["ltrb"] for r in out["results"]] == [[10, 10, 50, 30]]


@pytest.mark.parametrize(
    "name, batch",
    [("vt_anpr_ocr_v14_base", True), ("OCR_V14", True), ("vt_anpr_ocr_v15_base", False),
     ("vt_anpr_ocr_v16_base", False), ("vt_anpr_ocr", False)],
)
def test_batch_reader_is_recognised_by_class_name(name, batch):
    reader = type(name, (), {"predict": lambda self, x: [("A", 1)] * len(x) if isinstance(x, list) else ("A", 1)})()
    assert sdk._is_v14_ocr(reader) is batch


def test_per_crop_reader_gets_one_image_object_per_crop():
    reader = PlateReader()
    out = sdk.vantrel_anpr_from_cv2(Detector([(10, 10, 50, 30), (60, 40, 100, 70)]), reader, picture())
    assert len(reader.inputs) == 2 and all(isinstance(i, Image.Image) for i in reader.inputs)
    assert [r["ocr"] for r in out["results"]] == ["P1", "P2"]


def test_grey_image_crops_are_converted_to_rgb_for_per_crop_readers():
    reader = PlateReader()
    sdk.vantrel_anpr_from_cv2(Detector([(0, 0, 20, 10)]), reader, np.full((40, 40), 7, np.uint8))
    assert reader.inputs[0].mode == "RGB" and reader.inputs[0].getpixel((0, 0)) == (7, 7, 7)


@pytest.mark.parametrize("reader", [PlateReader([("WHOLE", 55)]), vt_anpr_ocr_v14_base()])
def test_reader_only_reads_the_whole_image(reader):
    image = picture(480, 640)
    out = sdk.vantrel_anpr_from_cv2(reader, image)
    (row,) = out["results"]
    assert row["ltrb"] == [0, 0, 640, 480] and row["ltrb_conf"] == 100
    assert out["ltrb_proc_sec"] == 0.0
    if isinstance(reader, vt_anpr_ocr_v14_base):
        assert len(reader.calls[0]) == 1 and reader.calls[0][0] is image
    else:
        np.testing.assert_array_equal(np.asarray(reader.inputs[0]), image)


def test_nothing_found_calls_neither_reader_nor_client():
    reader, client = PlateReader(), Client()
    out = sdk.vantrel_anpr_from_cv2(Detector([]), reader, picture(), client)
    assert out["results"] == [] and out["ocr_proc_sec"] == 0.0
    assert list(out) == ["results", "ltrb_proc_sec", "ocr_proc_sec"]
    assert reader.inputs == [] and client.calls == []


def test_neither_model():
    client = Client()
    assert sdk._run_pipeline(None, None, picture(), client) == {
        "results": [], "ltrb_proc_sec": 0.0, "ocr_proc_sec": 0.0}
    assert client.calls == []


def test_model_errors_reach_the_caller_unchanged():
    failure = RuntimeError("Detector not initialized")

    class Broken:
        def detector(self, img):
            raise failure

    with pytest.raises(RuntimeError) as caught:
        sdk.vantrel_anpr_from_cv2(Broken(), picture(), Client())
    assert caught.value is failure


def test_the_callers_array_reaches_the_detector_unchanged():
    image = picture()
    detector = Detector()
    sdk.vantrel_anpr_from_cv2(detector, image)
    assert detector.images[0] is image

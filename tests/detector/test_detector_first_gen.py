"""The first-generation detector: output layouts mapped back to image pixels, thresholds,
the public class's fixed messages and the engine's codes."""

import threading

import numpy as np
import pytest

from support.detector_models import first_gen_model, save, v10_rows

OPERATION = "download_anpr_detector_model"


def f32(x):
    return float(np.float32(x))


@pytest.fixture
def detect(store, d1):
    """detect(version, output, image_hw, input_shape=..., conf_thres=...) -> detections."""

    def run(version, output, image_hw, input_shape=(1, 3, 640, 640), **kwargs):
        store.add(OPERATION, version, first_gen_model(output, input_shape))
        detector = d1.vt_anpr_detector(version, **kwargs)
        return detector.detector(np.zeros((*image_hw, 3), np.uint8))

    return run


def v10_output(rows, count=300):
    out = np.zeros((1, count, 6), np.float32)
    if rows:
        out[0, : len(rows)] = rows
    return out


def test_v10_corner_boxes_are_scaled_to_the_image(detect):
    found = detect("v10_nano", v10_output([[320, 320, 640, 640, 0.9, 1.7]]), (1080, 1920))
    assert found == [{"box": [960.0, 540.0, 1920.0, 1080.0], "score": f32(0.9), "class_id": 1}]


@pytest.mark.parametrize(
    "shape_of, row",
    [
        (lambda r: np.tile(np.zeros(5, np.float32), (8400, 1)).T[None], "transposed"),
        (lambda r: np.zeros((1, 8400, 5), np.float32), "rows"),
    ],
    ids=["1x5x8400", "1x8400x5"],
)
def test_v13_centre_boxes_in_either_layout(detect, shape_of, row):
    out = shape_of(None).copy()
    values = [320, 320, 64, 32, 0.9]
    if row == "transposed":
        out[0, :, 7] = values
    else:
        out[0, 7] = values
    found = detect("v13_nano", out, (720, 1280))
    assert found == [{"box": [576.0, 342.0, 704.0, 378.0], "score": f32(0.9), "class_id": 0}]


def test_v13_five_by_five_is_read_as_rows(detect):
    out = np.zeros((1, 5, 5), np.float32)
    out[0, 2] = [320, 320, 64, 32, 0.9]
    assert detect("v13_small", out, (640, 640))[0]["box"] == [288.0, 304.0, 352.0, 336.0]


@pytest.mark.parametrize(
    "version, output",
    [
        ("v10_nano", np.array([[[320, 320, 640, 640, 0.9, 0]]], np.float32)),
        ("v11_large", np.array([[320, 320, 640, 640, 0.9, 0]], np.float32)),
        ("v13_middle", np.array([[[320, 320, 64, 32, 0.9]]], np.float32)),
    ],
    ids=["v10-1x1x6", "v11-1x6", "v13-1x1x5"],
)
def test_a_lone_plate_squeezed_to_one_dimension_is_kept(detect, version, output):
    assert len(detect(version, output, (640, 640))) == 1


def test_threshold_is_strict_and_32_bit(detect):
    rows = [[0, 0, 10, 10, np.float32(0.7), 0], [20, 20, 30, 30, 0.71, 0]]
    found = detect("v11_small", v10_output(rows), (640, 640), conf_thres=0.7)
    assert [d["score"] for d in found] == [f32(0.71)]


@pytest.mark.parametrize(
    "value, class_id", [(1.7, 1), (-0.5, 0), (2.0, 2), (1e30, -(2**63)), (float("nan"), -(2**63))]
)
def test_class_column_truncates(detect, value, class_id):
    found = detect("v10_small", v10_output([[0, 0, 10, 10, 0.9, value]]), (640, 640))
    assert found[0]["class_id"] == class_id


def test_boxes_beyond_the_model_input_are_not_clipped(detect):
    found = detect("v10_large", v10_output([[-64, -32, 700, 650, 0.9, 0]]), (1280, 1280))
    assert found[0]["box"] == [-128.0, -64.0, 1400.0, 1300.0]


def test_input_size_comes_from_the_model(detect):
    out = v10_output([[400, 240, 800, 480, 0.9, 0]])
    assert detect("v10_nano", out, (960, 1600), input_shape=[1, 3, 480, 800])[0]["box"] == [800.0, 480.0, 1600.0, 960.0]
    out = v10_output([[320, 320, 640, 640, 0.9, 0]])
    assert detect("v10_nano", out, (1280, 1280), input_shape=[1, 3, "h", None])[0]["box"] == [640.0, 640.0, 1280.0, 1280.0]


def test_nms_is_skipped_only_for_a_single_v13_box(detect, d1, monkeypatch):
    calls = []
    real = d1.nms
    monkeypatch.setattr(d1, "nms", lambda *a: calls.append(1) or real(*a))
    detect("v13_nano", np.array([[[320, 320, 64, 32, 0.9]] * 1 + [[0, 0, 0, 0, 0.1]]], np.float32), (640, 640))
    assert calls == []
    detect("v10_nano", v10_output([[0, 0, 10, 10, 0.9, 0]]), (640, 640))
    assert calls == [1]


def test_detections_follow_the_nms_order(detect, d1, monkeypatch):
    monkeypatch.setattr(d1, "nms", lambda b, s, t: np.array([1, 0], np.int64))
    found = detect("v10_nano", v10_output([[0, 0, 10, 10, 0.8, 0], [20, 20, 30, 30, 0.9, 0]]), (640, 640))
    assert [d["score"] for d in found] == [f32(0.9), f32(0.8)]


@pytest.mark.parametrize(
    "version, output",
    [
        ("vxx_nano", v10_output([[0, 0, 10, 10, 0.9, 0]])),
        ("v10_nano", np.zeros((1, 300, 5), np.float32)),
    ],
    ids=["unknown-prefix", "too-narrow"],
)
def test_undecodable_output_gives_no_detections(store, d1, version, output):
    store.add(OPERATION, version, first_gen_model(output))
    assert d1.vt_anpr_detector(version).detector(np.zeros((8, 8, 3), np.uint8)) == []


def test_fp16_output_gives_no_detections(store, d1):
    store.add(OPERATION, "v10_nano", first_gen_model(v10_output([[0, 0, 10, 10, 0.9, 0]]), output_dtype=np.float16))
    assert d1.vt_anpr_detector("v10_nano").detector(np.zeros((8, 8, 3), np.uint8)) == []


def test_v14_words_are_refused_without_asking_the_store(store, d1):
    with pytest.raises(ValueError, match="^V14 models require vt_anpr_detector_v14 class$"):
        d1.vt_anpr_detector("v14_small_640p_fp32")
    assert store.asked == []


@pytest.mark.parametrize("word", ["", None, "unknown", "V10_nano"])
def test_words_the_store_refuses(store, d1, word):
    with pytest.raises(ValueError, match="^Model access denied$") as info:
        d1.vt_anpr_detector(word)
    assert info.value.__cause__ is None


def test_argument_types(store, d1):
    with pytest.raises(TypeError, match="detector_model_version"):
        d1.vt_anpr_detector(10)
    with pytest.raises(TypeError):
        d1.vt_anpr_detector("v10_nano", conf_thres="high")


def test_unreadable_model_fails_initialization(store, d1):
    store.add(OPERATION, "v10_nano", data=b"not onnx")
    with pytest.raises(ValueError, match="^Model initialization failed$") as info:
        d1.vt_anpr_detector("v10_nano")
    assert info.value.__cause__ is None


def test_image_argument(store, d1):
    store.add(OPERATION, "v10_nano", first_gen_model(v10_output([])))
    detector = d1.vt_anpr_detector("v10_nano")
    with pytest.raises(ValueError, match="^Invalid input$"):
        detector.detector(None)
    with pytest.raises(TypeError, match="img"):
        detector.detector([[1, 2, 3]])
    with pytest.raises(ValueError):
        detector.detector(np.zeros((8, 8), np.uint8))
    with pytest.raises(ValueError):
        detector.detector(np.zeros((8, 8, 3), np.float32))
    with pytest.raises(ValueError, match="^Processing error$"):
        detector.detector(np.zeros((8, 8, 4), np.uint8))


def test_engine_codes_and_thresholds(tmp_path, d1):
    out = v10_output([[0, 0, 10, 10, 0.5, 0]])
    path = save(first_gen_model(out), tmp_path / "m.onnx")
    for model, code in [(b"", "INVALID_DATA"), (None, "INVALID_DATA"), (b"junk", "MODEL_LOAD_FAILED"), (5, "MODEL_DETAILS_FAILED")]:
        with pytest.raises(Exception) as info:
            d1.vt_anpr_d(model)
        assert type(info.value) is Exception and str(info.value) == code
    with pytest.raises(TypeError):
        d1.vt_anpr_d(path.read_bytes(), version=3)
    engine = d1.vt_anpr_d(str(path), version="v10_nano")
    image = np.zeros((640, 640, 3), np.uint8)
    assert engine.detect_objects(image) == []
    engine.conf_threshold = 0.3
    assert len(engine.detect_objects(image)) == 1
    assert engine.conf_threshold == f32(0.3) and engine.iou_threshold == 0.5
    for name in ("conf_threshold", "iou_threshold"):
        with pytest.raises(NotImplementedError, match="^__del__$"):
            delattr(engine, name)
    with pytest.raises(Exception, match="^INVALID_INPUT_IMAGE$"):
        engine.detect_objects(None)
    with pytest.raises(Exception, match="^PROCESSING_FAILED$"):
        engine.detect_objects(np.zeros((8, 8, 4), np.uint8))
    assert d1.vt_anpr_d(bytearray(path.read_bytes()), version="v10").detect_objects(image) == []


def test_concurrent_calls_keep_their_own_image_size(store, d1):
    store.add(OPERATION, "v10_nano", first_gen_model(v10_output([[320, 320, 640, 640, 0.9, 0]])))
    detector = d1.vt_anpr_detector("v10_nano")
    sizes = [(480, 640), (1080, 1920)]
    errors = []

    def work(h, w):
        image = np.zeros((h, w, 3), np.uint8)
        for _ in range(15):
            box = detector.detector(image)[0]["box"]
            if box != [w / 2, h / 2, float(w), float(h)]:
                errors.append((h, w, box))

    threads = [threading.Thread(target=work, args=size) for size in sizes for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_pipeline_style_three_plates(store, d1):
    plates = [(100, 100, 300, 160), (500, 400, 700, 460), (1000, 600, 1200, 660)]
    store.add(OPERATION, "v11_small", first_gen_model(v10_output(v10_rows(plates, 1280, 720))))
    found = d1.vt_anpr_detector("v11_small").detector(np.zeros((720, 1280, 3), np.uint8))
    assert sorted(tuple(round(v, 3) for v in d["box"]) for d in found) == sorted(plates)


def test_a_first_input_without_a_shape_list_fails_the_details(monkeypatch, d1):
    import onnxruntime
    from types import SimpleNamespace

    class Session:
        def __init__(self, model, providers=None):
            pass

        def get_inputs(self):
            return [SimpleNamespace(name="images", shape=None)]

        def get_outputs(self):
            return [SimpleNamespace(name="output0")]

    monkeypatch.setattr(onnxruntime, "InferenceSession", Session)
    with pytest.raises(Exception, match="^MODEL_DETAILS_FAILED$"):
        d1.vt_anpr_d(b"model", version="v10_nano")


@pytest.mark.parametrize("bad", [[float("nan"), 320, 640, 640], [320, 320, float("inf"), 640],
                                 [320, float("-inf"), 640, 640], [320, 320, 640, float("nan")]])
def test_rows_whose_box_is_no_number_are_dropped(detect, bad):
    found = detect("v10_nano", v10_output([[*bad, 0.95, 0], [320, 320, 640, 640, 0.9, 1]]), (1080, 1920))
    assert found == [{"box": [960.0, 540.0, 1920.0, 1080.0], "score": f32(0.9), "class_id": 1}]
    out = np.zeros((1, 8400, 5), np.float32)
    out[0, 3] = [*bad, 0.95]
    out[0, 7] = [320, 320, 64, 32, 0.9]
    assert detect("v13_nano", out, (720, 1280)) == [{"box": [576.0, 342.0, 704.0, 378.0], "score": f32(0.9),
                                                     "class_id": 0}]

"""From raw rows to PlateDetection records: 32-bit scores and thresholds, clipping, nms order."""

import numpy as np
import pytest

from support.detector_models import single_pass_rows

IMAGE = np.zeros((720, 1280, 3), np.uint8)


def f32(x):
    return float(np.float32(x))


def row(score, cx=0.5, cy=0.5, w=0.2, h=0.1):
    return [cx, cy, w, h, score]


@pytest.mark.parametrize(
    "gen, score, conf, reported",
    [
        ("v14", 0.15, 0.25, f32(0.25)),
        ("v14", 0.149, 0.25, None),
        ("v14", 0.95, 0.25, 1.0),
        ("v14", 0.2, 0.3, 0.30000001192092896),
        ("v16", 0.2, 0.25, None),
        ("v16", 0.25, 0.25, f32(0.25)),
        ("v16", 0.97, 0.25, f32(0.97)),
    ],
)
def test_scores_and_thresholds_are_32_bit(build, gen, score, conf, reported):
    name = "pico_640p_fp32" if gen == "v14" else "640p_fp32"
    detector = build(gen, name, rows=[row(score)], conf_thres=conf)
    found = detector.detector(IMAGE)
    assert [d["score"] for d in found] == ([] if reported is None else [reported])
    assert detector.conf_threshold == f32(conf)


def test_three_plates_give_three_known_boxes(build):
    plates = [(100, 200, 300, 260), (500, 400, 700, 460), (900, 100, 1100, 160)]
    detector = build("v16", "640p_fp32", rows=single_pass_rows(plates, 1280, 720, 0.9))
    found = detector.detector(IMAGE)
    assert sorted(tuple(round(v, 3) for v in d["bbox"]) for d in found) == sorted(plates)
    assert all(list(d) == ["bbox", "score", "class"] and d["class"] == "license_plate" for d in found)


@pytest.mark.parametrize(
    "box_row, expected",
    [
        (row(0.9, cx=0.95, w=0.2), [f32((0.95 - 0.1) * 1280), f32((0.5 - 0.05) * 720), 1280.0, f32((0.5 + 0.05) * 720)]),
        (row(0.9, cx=-0.3, w=0.2), None),
        (row(0.9, w=0.0), None),
        (row(0.9, cy=-0.01, h=0.1), [f32(0.4 * 1280), 0.0, f32(0.6 * 1280), f32(0.04 * 720)]),
    ],
    ids=["past-right-edge", "wholly-left", "zero-width", "above-top"],
)
def test_boxes_are_clipped_to_the_image(build, box_row, expected):
    detector = build("v16", "640p_fp32", rows=[box_row])
    found = detector.detector(IMAGE)
    if expected is None:
        assert found == []
    else:
        assert found[0]["bbox"] == pytest.approx(expected, abs=1e-3)
        assert 0 <= found[0]["bbox"][0] < found[0]["bbox"][2] <= 1280


def test_results_follow_the_nms_order(build, d16, monkeypatch):
    calls = []

    def reversed_nms(boxes, scores, threshold):
        calls.append((boxes.dtype, boxes.shape, scores.dtype, type(threshold)))
        return np.arange(len(scores), dtype=np.int64)[::-1].copy()

    monkeypatch.setattr(d16, "nms", reversed_nms)
    rows = [row(0.5, cx=0.2), row(0.6, cx=0.5), row(0.7, cx=0.8)]
    found = build("v16", "640p_fp32", rows=rows).detector(IMAGE)
    assert [d["score"] for d in found] == [f32(0.7), f32(0.6), f32(0.5)]
    assert calls == [(np.float32, (3, 4), np.float32, float)]


def test_real_nms_drops_the_weaker_overlapping_box(build):
    rows = [row(0.6, cx=0.5), row(0.9, cx=0.51), row(0.8, cx=0.9)]
    found = build("v16", "640p_fp32", rows=rows).detector(IMAGE)
    assert [d["score"] for d in found] == [f32(0.9), f32(0.8)]


def test_nothing_above_threshold_skips_nms(build, d14, monkeypatch):
    def never(*args):
        raise AssertionError("nms called")

    monkeypatch.setattr(d14, "nms", never)
    assert build("v14", "pico_640p_fp32", rows=[row(0.01)] * 50).detector(IMAGE) == []


def test_an_nms_result_of_the_wrong_type_fails(build, d16, monkeypatch):
    monkeypatch.setattr(d16, "nms", lambda b, s, t: np.array([0.0]))
    with pytest.raises(ValueError):
        build("v16", "640p_fp32", rows=[row(0.9)]).detector(IMAGE)


def test_two_dimensional_and_fp16_outputs_decode_like_the_usual_one(build):
    rows = [row(0.9, cx=0.3), row(0.8, cx=0.7)]
    usual = build("v16", "640p_fp32", rows=rows).detector(IMAGE)
    flat = build("v16", "640p_fp32", rows=rows, output_rank=2).detector(IMAGE)
    half = build("v14", "pico_640p_fp16", rows=[row(0.5)], output_dtype=np.float16).detector(IMAGE)
    assert usual == flat and len(usual) == 2
    assert half[0]["score"] == f32(float(np.float16(0.5)) + 0.1)


def test_scores_follow_the_image(build):
    gain = np.zeros((50, 5), np.float32)
    gain[0, 4] = 1.0
    detector = build("v16", "640p_fp32", rows=[row(0.0)], gain=gain, conf_thres=0.5)
    assert detector.detector(np.zeros((40, 40, 3), np.uint8)) == []
    assert detector.detector(np.full((40, 40, 3), 255, np.uint8))[0]["score"] == 1.0


def test_none_image_gives_an_empty_list(build):
    assert build("v16", "640p_fp32", rows=[row(0.9)]).detector(None) == []


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("gen, name", [("v14", "pico_640p_fp32"), ("v16", "640p_fp32")])
def test_rows_holding_values_that_are_no_numbers_are_dropped(build, gen, name):
    good = row(0.9, cx=0.3)
    rows = [row(NAN), row(0.9, cx=NAN), row(0.9, cy=INF), row(0.9, w=NAN), row(0.9, h=-INF), good, row(INF, cx=0.7)]
    detector = build(gen, name, rows=rows)
    found = detector.detector(IMAGE)
    assert len(found) == 1
    assert found[0]["bbox"] == pytest.approx([f32(0.2 * 1280), f32(0.45 * 720), f32(0.4 * 1280), f32(0.55 * 720)],
                                             abs=1e-3)

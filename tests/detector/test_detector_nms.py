"""The overlap suppression helper of vantrel_anpr.utils."""

import numpy as np

from vantrel_anpr.utils import nms


def boxes(*rows):
    return np.array(rows, dtype=np.float32).reshape(-1, 4)


def test_keeps_the_best_of_overlapping_boxes_in_score_order():
    b = boxes([0, 0, 10, 10], [1, 1, 11, 11], [50, 50, 60, 60], [0, 0, 10, 10])
    s = np.array([0.5, 0.9, 0.7, 0.5], np.float32)
    kept = nms(b, s, 0.5)
    assert kept.dtype == np.int64 and kept.ndim == 1
    assert kept.tolist() == [1, 2]


def test_threshold_decides_and_ties_keep_input_order():
    b = boxes([0, 0, 10, 10], [5, 0, 15, 10])  # IoU 1/3
    s = np.array([0.8, 0.8], np.float32)
    assert nms(b, s, 0.5).tolist() == [0, 1]
    assert nms(b, s, 0.3).tolist() == [0]


def test_empty_and_degenerate_boxes():
    assert nms(boxes(), np.zeros(0, np.float32), 0.5).tolist() == []
    assert nms(boxes([3, 3, 3, 3], [3, 3, 3, 3]), np.array([0.2, 0.1], np.float32), 0.5).tolist() == [0, 1]


def reference_nms(b, s, threshold):
    """Greedy suppression written out: each kept box against the boxes still left."""
    x1, y1, x2, y2 = b.T
    areas = np.maximum(x2 - x1, 0) * np.maximum(y2 - y1, 0)
    order, keep = np.argsort(-s, kind="stable"), []
    while order.size:
        i, rest = order[0], order[1:]
        keep.append(int(i))
        w = np.maximum(np.minimum(x2[i], x2[rest]) - np.maximum(x1[i], x1[rest]), 0)
        h = np.maximum(np.minimum(y2[i], y2[rest]) - np.maximum(y1[i], y1[rest]), 0)
        union = areas[i] + areas[rest] - w * h
        iou = np.divide(w * h, union, out=np.zeros_like(union), where=union > 0)
        order = rest[iou <= threshold]
    return keep


def test_few_and_many_boxes_give_the_greedy_result():
    # Small counts take every pair at once, large ones go box by box: both as written out above,
    # with crowded boxes, tied scores, inverted and not-a-number boxes among them.
    rng = np.random.default_rng(5)
    for count in (2, 3, 17, 64, 65, 150):
        for trial in range(20):
            b = (rng.random((count, 4)) * 60).astype(np.float32)
            b[:, 2:] += (rng.random((count, 2)) * 40 - 4).astype(np.float32)
            s = rng.choice(np.array([0.3, 0.5, 0.9], np.float32), count)
            if trial % 5 == 0:
                b[rng.integers(count)] = np.nan
            for threshold in (0.0, 0.3, 0.5):
                assert nms(b, s, threshold).tolist() == reference_nms(b, s, threshold), (count, trial, threshold)

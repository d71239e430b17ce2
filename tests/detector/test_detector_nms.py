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

"""Helpers shared by the plate detectors."""

import numpy as np

# Up to this many boxes, every pairwise overlap is computed at once (a small square array);
# beyond it, only those of each kept box with the boxes still left.
_ALL_PAIRS_LIMIT = 64


def _overlaps(one, others):
    """Intersection over union of the boxes `one` with the boxes `others`, each given as
    (x1, y1, x2, y2, area) arrays that broadcast together; 0 where the union is 0."""
    x1, y1, x2, y2, area = one
    ox1, oy1, ox2, oy2, other_area = others
    w = np.maximum(np.minimum(x2, ox2) - np.maximum(x1, ox1), 0)
    h = np.maximum(np.minimum(y2, oy2) - np.maximum(y1, oy1), 0)
    inter = w * h
    union = area + other_area - inter
    return np.divide(inter, union, out=np.zeros_like(inter), where=union > 0)


def nms(boxes, scores, iou_threshold):
    """Greedy non-maximum suppression.

    boxes: N x 4 array of [x1, y1, x2, y2]; scores: N scores in the same order;
    iou_threshold: a box is dropped when its intersection over union with a kept,
    higher-scoring box is greater than this.
    Returns the indices of the kept boxes as a one-dimensional int64 array, highest score
    first (ties keep the input order).
    """
    boxes = np.asarray(boxes, dtype=np.float32).reshape(-1, 4)
    scores = np.asarray(scores, dtype=np.float32).reshape(-1)
    count = boxes.shape[0]
    if count <= 1:
        return np.arange(count, dtype=np.int64)
    x1, y1, x2, y2 = boxes[:, 0], boxes[:, 1], boxes[:, 2], boxes[:, 3]
    areas = np.maximum(x2 - x1, 0) * np.maximum(y2 - y1, 0)
    columns = (x1, y1, x2, y2, areas)
    order = np.argsort(-scores, kind="stable")
    keep = []
    if count <= _ALL_PAIRS_LIMIT:
        # Row i: box i against every box, the same float32 values as the loop below computes.
        drops = (~(_overlaps([c[:, None] for c in columns], columns) <= iou_threshold)).tolist()
        dropped = [False] * count
        for i in order.tolist():
            if dropped[i]:
                continue
            keep.append(i)
            for j, drop in enumerate(drops[i]):
                if drop:
                    dropped[j] = True
        return np.asarray(keep, dtype=np.int64)
    while order.size:
        i = order[0]
        keep.append(i)
        rest = order[1:]
        order = rest[_overlaps([c[i] for c in columns], [c[rest] for c in columns]) <= iou_threshold]
    return np.asarray(keep, dtype=np.int64)

"""Stand-ins for detectors, plate text readers and vehicle-attribute clients.

They offer the same operations as the package's own models (`detector(image)`,
`predict(...)`, `enrich(image, plates)`) and record what they were handed.
"""

import numpy as np


class Detector:
    """Returns fixed detections; `key` is "box" (first generation) or "bbox" (v14, v16)."""

    def __init__(self, boxes=(), scores=None, key="bbox"):
        scores = scores if scores is not None else [0.9] * len(boxes)
        self.detections = [{key: list(b), "score": s} for b, s in zip(boxes, scores)]
        self.images = []

    def detector(self, img):
        self.images.append(img)
        return [dict(d) for d in self.detections]


class PlateReader:
    """A reader that takes one image object per call (v15, v16, first generation)."""

    def __init__(self, readings=None):
        self.readings = list(readings) if readings is not None else None
        self.inputs = []

    def predict(self, image):
        self.inputs.append(image)
        if self.readings is None:
            return (f"P{len(self.inputs)}", 90)
        return self.readings[len(self.inputs) - 1]


class vt_anpr_ocr_v14_base:  # noqa: N801 - the batch reader is recognised by its class name
    """A reader that takes all crops of an image in one list."""

    def __init__(self, extra=0, missing=0):
        self.calls = []
        self.extra = extra
        self.missing = missing

    def predict(self, crops):
        self.calls.append(crops)
        count = len(crops) + self.extra - self.missing
        return [(f"B{i}", 80 + i) for i in range(count)]


class Client:
    """A vehicle-attribute client with a fixed reply (or a fixed error)."""

    def __init__(self, reply=None, error=None):
        self.reply = reply if reply is not None else {"results": []}
        self.error = error
        self.calls = []

    def enrich(self, image, plates):
        self.calls.append((image, plates))
        if self.error is not None:
            raise self.error
        return self.reply


FIELDS = ("make", "model", "color", "type", "plate", "plate_nation", "vehicle_side")


def attributes(plate="", plate_conf=0.0, **texts):
    """An MmcAttributes record with its fourteen keys in order."""
    record = {}
    for field in FIELDS:
        if field == "plate":
            record["mmc_plate"], record["mmc_plate_conf"] = plate, plate_conf
        else:
            record[f"mmc_{field}"] = texts.get(field, "unknown")
            record[f"mmc_{field}_conf"] = 0.5
    return record


def picture(height=120, width=200, seed=1):
    """A blue-green-red image with distinct pixels."""
    rng = np.random.default_rng(seed)
    return rng.integers(0, 256, size=(height, width, 3), dtype=np.uint8)

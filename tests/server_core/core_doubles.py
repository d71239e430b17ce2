"""Stand-ins and helpers of the server core tests."""

import copy
import io

import numpy as np
from PIL import Image

import vantrel_anpr
import vantrel_anpr.vantrel_anpr_server_app as server


def logs(levels=False):
    """The log queue's messages (with their levels when asked), oldest first."""
    entries = list(server.state.log_queue)
    return [(e["level"], e["message"]) for e in entries] if levels else [e["message"] for e in entries]


class Model:
    """A stand-in detector or reader: remembers how it was built."""

    def __init__(self, factory, *args, **kwargs):
        self.factory, self.args, self.kwargs = factory, args, kwargs
        self.current_region = args[1] if factory.startswith("vt_anpr_ocr") and len(args) > 1 else None


class Front:
    """Stand-in factories installed in the package front; `calls` lists (factory, args, kwargs)."""

    NAMES = ("vt_anpr_detector_v16", "vt_anpr_detector_v14", "vt_anpr_ocr_v16", "vt_anpr_ocr_v15", "vt_anpr_ocr_v14")

    def __init__(self, monkeypatch):
        self.calls = []
        self.fail = {}
        for name in self.NAMES:
            monkeypatch.setattr(vantrel_anpr, name, self._factory(name))

    def _factory(self, name):
        def build(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if name in self.fail:
                raise self.fail[name]
            return Model(name, *args, **kwargs)

        return build

    def built(self):
        return [name for name, _, _ in self.calls]


class Client:
    """A stand-in vehicle-attribute client with a close() that counts."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.closed = 0

    def close(self):
        self.closed += 1


def jpeg(width=640, height=480, boxes=(), quality=92):
    """A dark JPEG picture with a bright rectangle for each box."""
    pixels = np.full((height, width, 3), 30, np.uint8)
    for x1, y1, x2, y2 in boxes:
        pixels[y1:y2, x1:x2] = (240, 230, 220)
    out = io.BytesIO()
    Image.fromarray(pixels).save(out, "JPEG", quality=quality)
    return out.getvalue()


class Reader:
    """A stand-in reader that keeps the region given to set_region ("eup" folds to "euplus")."""

    FOLD = {"eup": "euplus", "kr": "kor"}

    def __init__(self, region="univ"):
        self.current_region = region
        self.switches = []

    def set_region(self, region):
        self.switches.append(region)
        word = region.lower().strip()
        if word == "bad":
            raise ValueError("Invalid region: bad. Valid: kor, euplus")
        self.current_region = self.FOLD.get(word, word)


class Pipeline:
    """A stand-in for vantrel_anpr_from_cv2 with a fixed output (copied per call)."""

    def __init__(self, output=None):
        self.output = output if output is not None else {"results": [], "ltrb_proc_sec": 0.01, "ocr_proc_sec": 0.0}
        self.calls = []

    def __call__(self, detector, reader, image, client):
        self.calls.append((detector, reader, image, client))
        return copy.deepcopy(self.output)


def plate(text, conf=95, ltrb=(100, 100, 200, 140), ltrb_conf=90, **extra):
    return {"ocr": text, "ocr_conf": conf, "ltrb": list(ltrb), "ltrb_conf": ltrb_conf, **extra}

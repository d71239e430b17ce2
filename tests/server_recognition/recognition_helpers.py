"""What the recognition and settings API tests share: the picture and its plates, multipart bodies,
the log's error lines and a vehicle-attribute client."""

import io
import uuid

import numpy as np
from PIL import Image

from support.server_app import log_messages

WIDTH, HEIGHT = 640, 480
PLATES = [(100, 200, 300, 260), (400, 300, 560, 350)]
DETECTOR_NAMES = ("640p_fp32", "320p_fp32")
READER_NAMES = ("fp32", "int8")
# Host names of the stand-in network and the addresses they resolve to.
NAMES = {"images.test": ["93.184.216.34"], "inside.test": ["127.0.0.1"], "mixed.test": ["93.184.216.34", "10.0.0.5"]}


def jpeg(width=WIDTH, height=HEIGHT):
    """A dark JPEG picture (the generated detector finds PLATES in any picture)."""
    out = io.BytesIO()
    Image.fromarray(np.full((height, width, 3), 30, np.uint8)).save(out, "JPEG", quality=90)
    return out.getvalue()


def form(*parts):
    """A multipart/form-data body of (name, file name or None, bytes) parts: (body, content type)."""
    boundary = uuid.uuid4().hex
    body = b""
    for name, filename, data in parts:
        disposition = f'form-data; name="{name}"' + ("" if filename is None else f'; filename="{filename}"')
        body += f"--{boundary}\r\nContent-Disposition: {disposition}\r\n\r\n".encode() + data + b"\r\n"
    body += f"--{boundary}--\r\n".encode()
    return body, f"multipart/form-data; boundary={boundary}"


def error_lines():
    return [m for m in log_messages() if "error: " in m]


class VehicleClient:
    """A vehicle-attribute client that answers every plate with a make."""

    def enrich(self, image, plates):
        return {"results": [{"mmc_make": "Audi", "mmc_make_conf": 0.9} for _ in plates]}

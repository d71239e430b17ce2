"""The plain Pillow + numpy version of the single-pass detectors' preprocessing.

Tests compare the detectors' input tensors with it bit for bit; the benchmark times against it.
"""

import numpy as np
from PIL import Image

MEAN = np.array([0.485, 0.456, 0.406], dtype=np.float32)
STD = np.array([0.229, 0.224, 0.225], dtype=np.float32)


def reference(image, size, mean_std):
    """BGR uint8 image -> 1x3xSxS float32 tensor: bilinear resize, RGB, /255, optional mean/std."""
    resized = np.array(Image.fromarray(image).resize((size, size), Image.BILINEAR))
    x = np.ascontiguousarray(resized[:, :, ::-1]).astype(np.float32) / 255.0
    if mean_std:
        x = (x - MEAN) / STD
    return x.transpose(2, 0, 1)[None].astype(np.float32)

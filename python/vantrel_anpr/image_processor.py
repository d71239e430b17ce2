"""Image preparation of the first-generation plate text reader.

Turns one plate crop into the encoder input: resized with the image library's bilinear filter to
the configured size, scaled to 0..1 and normalised per channel, channels first. A crop may be an
image-library image (converted to RGB) or an 8-bit height x width x 3 array in the system's
blue-green-red order (reversed to RGB).

Configuration keys (all optional): size ({"height": h, "width": w}, [h, w] or one number for a
square), do_resize, do_rescale, rescale_factor, do_normalize, image_mean, image_std.
"""

from __future__ import annotations

from typing import Any, Mapping

import numpy as np
from PIL import Image

DEFAULT_SIZE = (384, 384)
DEFAULT_MEAN = (0.5, 0.5, 0.5)
DEFAULT_STD = (0.5, 0.5, 0.5)


def _size(value: Any) -> tuple[int, int]:
    """(height, width) from the accepted forms of `size`."""
    if value is None:
        return DEFAULT_SIZE
    if isinstance(value, Mapping):
        return int(value["height"]), int(value["width"])
    if isinstance(value, (list, tuple)):
        height, width = value
        return int(height), int(width)
    return int(value), int(value)


class CustomImageProcessor:
    def __init__(self, config: Mapping[str, Any] | None = None):
        config = dict(config or {})
        self.height, self.width = _size(config.get("size"))
        self.do_resize = bool(config.get("do_resize", True))
        self.do_rescale = bool(config.get("do_rescale", True))
        self.rescale_factor = float(config.get("rescale_factor", 1.0 / 255.0))
        self.do_normalize = bool(config.get("do_normalize", True))
        self.image_mean = np.asarray(config.get("image_mean", DEFAULT_MEAN), dtype=np.float32)
        self.image_std = np.asarray(config.get("image_std", DEFAULT_STD), dtype=np.float32)

    def _to_image(self, image: Any) -> tuple[Image.Image, bool]:
        """The crop as an image-library image, and whether its channels are blue-green-red."""
        if isinstance(image, Image.Image):
            return (image if image.mode == "RGB" else image.convert("RGB")), False
        array = np.asarray(image)
        if array.dtype != np.uint8 or array.ndim != 3 or array.shape[2] != 3:
            raise ValueError("a plate crop must be an 8-bit height x width x 3 array")
        return Image.fromarray(np.ascontiguousarray(array)), True

    def __call__(self, image: Any) -> dict:
        picture, blue_first = self._to_image(image)
        if self.do_resize:
            picture = picture.resize((self.width, self.height), Image.Resampling.BILINEAR)
        # The resize treats each channel alone, so the channels are reversed on the small result
        # rather than by copying the whole crop first.
        pixels = np.asarray(picture, dtype=np.float32)
        if blue_first:
            pixels = pixels[:, :, ::-1]
        if self.do_rescale:
            pixels = pixels * np.float32(self.rescale_factor)
        if self.do_normalize:
            pixels = (pixels - self.image_mean) / self.image_std
        return {"pixel_values": [np.ascontiguousarray(pixels.transpose(2, 0, 1), dtype=np.float32)]}

"""Vantrel ANPR: licence-plate detection and reading."""

import os as _os

# ONNX Runtime sends usage reports to its vendor unless this is set before the runtime starts;
# every module of the package loads after this line, and a value the user has set stands.
_os.environ.setdefault("ORT_DISABLE_TELEMETRY", "1")

from ._version import __version__
from .vantrel_anpr_d import vt_anpr_detector
from .vantrel_anpr_d_v14 import vt_anpr_detector_v14
from .vantrel_anpr_d_v16 import vt_anpr_detector_v16
from .vantrel_anpr_r_v14 import vt_anpr_ocr_v14
from .vantrel_anpr_r_v15 import vt_anpr_ocr_v15
from .vantrel_anpr_r_v16 import vt_anpr_ocr_v16
from .vantrel_anpr_sdk import vantrel_anpr_from_cv2, vantrel_anpr_from_image_file

try:
    from .vantrel_anpr_mmc_local import vt_anpr_mmc_local
except ImportError:
    vt_anpr_mmc_local = None

__all__ = [
    "__version__",
    "vt_anpr_detector",
    "vt_anpr_detector_v14",
    "vt_anpr_detector_v16",
    "vt_anpr_ocr_v14",
    "vt_anpr_ocr_v15",
    "vt_anpr_ocr_v16",
    "vt_anpr_mmc_local",
    "vantrel_anpr_from_cv2",
    "vantrel_anpr_from_image_file",
]

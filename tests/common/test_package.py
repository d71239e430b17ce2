import re

import vantrel_anpr
from vantrel_anpr import _version


def test_package_exposes_its_version():
    assert vantrel_anpr.__version__ == _version.__version__
    assert re.fullmatch(r"\d+\.\d+\.\d+", vantrel_anpr.__version__)


def test_front_gathers_the_public_factories_from_their_modules():
    from vantrel_anpr import vantrel_anpr_d, vantrel_anpr_d_v14, vantrel_anpr_d_v16
    from vantrel_anpr import vantrel_anpr_r_v14, vantrel_anpr_r_v15, vantrel_anpr_r_v16

    assert vantrel_anpr.vt_anpr_detector is vantrel_anpr_d.vt_anpr_detector
    assert vantrel_anpr.vt_anpr_detector_v14 is vantrel_anpr_d_v14.vt_anpr_detector_v14
    assert vantrel_anpr.vt_anpr_detector_v16 is vantrel_anpr_d_v16.vt_anpr_detector_v16
    assert vantrel_anpr.vt_anpr_ocr_v14 is vantrel_anpr_r_v14.vt_anpr_ocr_v14
    assert vantrel_anpr.vt_anpr_ocr_v15 is vantrel_anpr_r_v15.vt_anpr_ocr_v15
    assert vantrel_anpr.vt_anpr_ocr_v16 is vantrel_anpr_r_v16.vt_anpr_ocr_v16


def test_front_gathers_the_recognition_functions_and_the_on_device_client():
    from vantrel_anpr import vantrel_anpr_mmc_local, vantrel_anpr_sdk

    assert vantrel_anpr.vantrel_anpr_from_cv2 is vantrel_anpr_sdk.vantrel_anpr_from_cv2
    assert vantrel_anpr.vantrel_anpr_from_image_file is vantrel_anpr_sdk.vantrel_anpr_from_image_file
    assert vantrel_anpr.vt_anpr_mmc_local is vantrel_anpr_mmc_local.vt_anpr_mmc_local

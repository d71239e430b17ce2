import re

import vantrel_anpr
from vantrel_anpr import _version


def test_package_exposes_its_version():
    assert vantrel_anpr.__version__ == _version.__version__
    assert re.fullmatch(r"\d+\.\d+\.\d+", vantrel_anpr.__version__)

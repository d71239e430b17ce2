"""Runs the server launcher (python -m vantrel_anpr.server) with stand-in models and vehicle-attribute
client, so that start-up and shut-down can be watched in a child process without model files:

    python tests/support/launcher_stand_ins.py --host 127.0.0.1 --port P [--config FILE]

STAND_IN_MODELS=fail makes the model load fail. The stand-in client prints "stand-in client closed"
when it is closed.
"""

import os
import runpy
import sys

import vantrel_anpr


class Model:
    def __init__(self, *args, backend="cpu", **kwargs):
        if os.environ.get("STAND_IN_MODELS") == "fail":
            raise RuntimeError("Model load failed (dv16)")
        self.backend = backend
        self.current_region = args[1] if len(args) > 1 else "univ"


class Client:
    def __init__(self, **kwargs):
        self.server_url = "http://127.0.0.1:1"

    def close(self):
        print("stand-in client closed", flush=True)


for name in ("vt_anpr_detector_v16", "vt_anpr_detector_v14", "vt_anpr_ocr_v16", "vt_anpr_ocr_v15", "vt_anpr_ocr_v14"):
    setattr(vantrel_anpr, name, Model)
vantrel_anpr.vt_anpr_mmc_local = Client

sys.argv[0] = "vantrel_anpr.server"
runpy.run_module("vantrel_anpr.server", run_name="__main__", alter_sys=True)

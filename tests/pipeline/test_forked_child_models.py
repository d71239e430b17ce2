"""Models in a child made by os.fork(): the models it inherits cannot run there (ONNX Runtime's
threads stay in the parent) and say so with a RuntimeError; the child builds and runs models of its
own, lets go of the inherited ones, and ends as a program does; the parent's models work on. Each
program runs in a child interpreter, so that a crash or a hang fails the test."""

import pytest

from support.exit_programs import start_program

PRELUDE = '''
import os, sys
import numpy as np
from support import reader_models
from support.detector_models import first_gen_model, save, v10_rows
from support.realistic_models import build_models
import vantrel_anpr.vantrel_anpr_d as d1
import vantrel_anpr.vantrel_anpr_p as store
import vantrel_anpr.vantrel_anpr_r as r1

folder = sys.argv[1]
picture = np.full((480, 640, 3), 30, np.uint8)
crop = picture[200:260, 100:300]

def v16(which):
    return build_models(os.path.join(folder, str(os.getpid())), [(100, 200, 300, 260)], 640, 480,
                        realistic=False)[which]

def first_gen_detector():
    output = np.zeros((1, 300, 6), np.float32)
    output[0, 0] = v10_rows([(100, 200, 300, 260)], 640, 480)[0]
    path = save(first_gen_model(output), os.path.join(folder, "first_gen_detector.onnx"))
    d1.download_anpr_detector_model = lambda name: str(path)
    return d1.vt_anpr_detector("v10_nano")

def first_gen_reader():
    ids = [1] + [reader_models.DEFAULT_VOCAB.index(token) for token in "AB1"] + [3]
    table = reader_models.transition_table(len(reader_models.DEFAULT_VOCAB),
                                           {a: {b: 10.0} for a, b in zip(ids, ids[1:])})
    files = reader_models.write_first_gen_model(os.path.join(folder, "first_gen_reader"), "eu", table)
    store.download_anpr_ocr_model = lambda name: files.paths
    return r1.vt_anpr_ocr("eu")
'''

# What builds each model, and what one use of it is.
MODELS = {
    "v16 detector": ("v16(0)", "model.detector(picture)"),
    "v16 reader": ("v16(1)", "model.predict(crop)"),
    "first-generation detector": ("first_gen_detector()", "model.detector(picture)"),
    "first-generation reader": ("first_gen_reader()", "model.predict(crop)"),
}

FORK = '''
model = {build}
use = lambda model: {use}
print("parent", use(model), flush=True)
pid = os.fork()
if pid == 0:
    try:
        print("child, inherited", use(model), flush=True)
    except RuntimeError as error:
        print("child, inherited:", error, flush=True)
    print("child, own", use({build}), flush=True)
    del model
    sys.exit(0)
print("child ended", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
print("parent", use(model), flush=True)
'''

REFUSED = ("child, inherited: Model was loaded before os.fork(): its ONNX Runtime session cannot run in "
           "the child process; load the model again in this process")


@pytest.mark.parametrize("kind", MODELS)
def test_a_forked_child_runs_models_of_its_own_and_refuses_the_inherited(kind, children, home, tmp_path):
    build, use = MODELS[kind]
    (tmp_path / "models").mkdir()
    proc, printed = start_program(children, FORK.format(build=build, use=use), home, tmp_path / "models",
                                  prelude=PRELUDE)
    assert proc.wait(120) == 0, printed()
    lines = printed()[0].splitlines()
    result = lines[0].removeprefix("parent ")
    assert lines == ["parent " + result, REFUSED, "child, own " + result, "child ended 0", "parent " + result], \
        printed()
    assert result not in ("[]", "('', 0)")

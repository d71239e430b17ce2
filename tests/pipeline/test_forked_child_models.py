"""Models in a child made by fork(): the models it inherits give it the parent's results, whether
the child comes from os.fork(), a multiprocessing pool or a ProcessPoolExecutor (each with the fork
start method), and in a grandchild too; the child also builds and runs models of its own, lets go
of the inherited ones, and ends as a program does; the parent's models work on. Each program runs
in a child interpreter, so that a crash or a hang fails the test."""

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

def first_gen_file(box, name):
    output = np.zeros((1, 300, 6), np.float32)
    output[0, 0] = v10_rows([box], 640, 480)[0]
    return save(first_gen_model(output), os.path.join(folder, name))

def first_gen_detector():
    path = first_gen_file((100, 200, 300, 260), "first_gen_detector.onnx")
    d1.download_anpr_detector_model = lambda name: str(path)
    return d1.vt_anpr_detector("v10_nano")

def engine_on_replaced_file():
    """The first-generation engine on a model path whose file is replaced, once it has loaded it,
    by a model that finds another plate: the child must not build its session again from it."""
    path = first_gen_file((100, 200, 300, 260), "engine.onnx")
    engine = d1.vt_anpr_d(str(path), version="v10")
    os.replace(first_gen_file((10, 20, 30, 26), "other.onnx"), path)
    return engine

def first_gen_files(text, where):
    ids = [1] + [reader_models.DEFAULT_VOCAB.index(token) for token in text] + [3]
    table = reader_models.transition_table(len(reader_models.DEFAULT_VOCAB),
                                           {a: {b: 10.0} for a, b in zip(ids, ids[1:])})
    return reader_models.write_first_gen_model(os.path.join(folder, where), "eu", table)

def first_gen_reader():
    files = first_gen_files("AB1", "first_gen_reader")
    store.download_anpr_ocr_model = lambda name: files.paths
    return r1.vt_anpr_ocr("eu")

'''

# What builds each model, and what one use of it is.
MODELS = {
    "v16 detector": ("v16(0)", "model.detector(picture)"),
    "v16 reader": ("v16(1)", "model.predict(crop)"),
    "first-generation detector": ("first_gen_detector()", "model.detector(picture)"),
    "first-generation reader": ("first_gen_reader()", "model.predict(crop)"),
    "first-generation engine, its file replaced": ("engine_on_replaced_file()", "model.detect_objects(picture)"),
}

# The model, loaded at module level, and one use of it (a function a pool can run by name).
LOADED = '''
model = {build}

def used(task=None):
    return str({use})

print("parent", used(), flush=True)
'''

# Each way a child of the program comes to use that model; each use prints "inherited <result>".
WAYS = {
    "os.fork()": '''
pid = os.fork()
if pid == 0:
    print("inherited", used(), flush=True)
    model = {build}
    print("child's own", used(), flush=True)
    del model
    sys.exit(0)
print("child ended", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
''',
    "a grandchild": '''
pid = os.fork()
if pid == 0:
    print("inherited", used(), flush=True)
    grandchild = os.fork()
    if grandchild == 0:
        print("inherited", used(), flush=True)
        sys.exit(0)
    sys.exit(os.waitstatus_to_exitcode(os.waitpid(grandchild, 0)[1]))
print("child ended", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
''',
    "multiprocessing.Pool": '''
import multiprocessing
with multiprocessing.get_context("fork").Pool(2) as pool:
    for result in pool.map(used, range(6)):
        print("inherited", result, flush=True)
''',
    "ProcessPoolExecutor": '''
import concurrent.futures, multiprocessing
with concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("fork")) as pool:
    for result in pool.map(used, range(6)):
        print("inherited", result, flush=True)
''',
}

CASES = [pytest.param(kind, way, id=f"{kind}-{way}") for kind in MODELS for way in WAYS]


@pytest.mark.parametrize(("kind", "way"), CASES)
def test_a_forked_child_runs_the_models_it_inherits(kind, way, children, home, tmp_path):
    build, use = MODELS[kind]
    body = LOADED.format(build=build, use=use) + WAYS[way].format(build=build) + 'print("parent", used(), flush=True)\n'
    (tmp_path / "models").mkdir()
    proc, printed = start_program(children, body, home, tmp_path / "models", prelude=PRELUDE)
    assert proc.wait(120) == 0, printed()
    lines = printed()[0].splitlines()
    result = lines[0].removeprefix("parent ")
    assert result not in ("[]", "('', 0)"), printed()
    inherited = [line for line in lines if line.startswith("inherited ")]
    assert inherited and set(inherited) == {"inherited " + result}, printed()
    assert lines[-1] == "parent " + result, printed()
    if way == "os.fork()":
        assert lines[-3:-1] == ["child's own " + result, "child ended 0"], printed()

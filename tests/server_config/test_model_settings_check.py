"""The check of a restart or an upgrade judges the models section as the detector and reader
factories take it, fetching and loading nothing: it refuses what a factory refuses before any load
and passes what only a load could refuse. A start's check does not judge model settings."""

import pytest

import vantrel_anpr
from support.ports import free_port

FAR_BEYOND_A_FLOAT = "1" + "0" * 400
WITHIN_A_FLOAT = "1" + "0" * 300

# The models section's lines, and the rest of the refusal's line ({file}: the file) or None where
# the check passes them.
ROWS = [
    ("detector_model: bogus_fp32", "{file}: models.detector_model: must be a v16 detector model name, not 'bogus_fp32'"),
    ("detector_model:", "{file}: models.detector_model: must be a v16 detector model name, not empty"),
    ("detector_version: v14",
     "models.detector_model (built-in default): must be a v14 detector model name, not '640p_fp32'"),
    ("ocr_model: small_fp32", "{file}: models.ocr_model: must be a v16 reader model name, not 'small_fp32'"),
    ("ocr_version: v14\n  ocr_model: small_int8",
     "{file}: models.ocr_model: must be a v14 reader model name, not 'small_int8'"),
    ("confidence: '0.5'", "{file}: models.confidence: must be a number, not '0.5'"),
    ("confidence:", "{file}: models.confidence: must be a number, not empty"),
    (f"confidence: {FAR_BEYOND_A_FLOAT}",
     f"{{file}}: models.confidence: must be a number that a float can hold, not {FAR_BEYOND_A_FLOAT}"),
    ("region: 5", "{file}: models.region: must be text (a region name), not 5"),
    ("backend: 1", "{file}: models.backend: must be text (a back end such as 'cpu'), not 1"),
    # Words that name no generation: the loader takes the v14 factories, which refuse the default
    # models, and load v14 ones.
    ("detector_version: v99", "{file}: models.detector_version: must be a detector generation ('v14' or 'v16'), "
                              "not 'v99'"),
    ("ocr_version: 16", "{file}: models.ocr_version: must be a reader generation ('v14', 'v15' or 'v16'), not 16"),
    ("detector_version: v15\n  detector_model: small_640p_fp32\n  ocr_version: V16\n  ocr_model: pico_fp32", None),
    # Listed models, none of them cached nor fetchable here, with and without their prefix.
    ("detector_model: v16_320p_fp32\n  ocr_model: v16_int8", None),
    ("detector_version: v14\n  detector_model: v14_small_320p_fp16\n  ocr_version: v15\n  ocr_model: v15_small_int8",
     None),
    ("ocr_version: v14\n  ocr_model: pico_fp32", None),
    ("confidence: 0.5", None),
    ("confidence: 1", None),
    (f"confidence: {WITHIN_A_FLOAT}", None),
    # Which regions a model reads only its files tell; every back-end word gives some back end.
    ("region: xx\n  backend: gpu", None),
    ("region:\n  backend:", None),
]


def factory(kind, version, generations):
    """The factory that the loader takes: the generation's that `version` names, else the v14 one."""
    return getattr(vantrel_anpr, f"vt_anpr_{kind}_{version if version in generations else 'v14'}")


def factories_take(models):
    """Whether the factories take the settings as the loader hands them over. Nothing can be
    fetched here, so a factory that takes its arguments fails its load with a RuntimeError."""
    builds = [
        lambda: factory("detector", models["detector_version"], ("v14", "v16"))(
            models["detector_model"], backend=models["backend"], conf_thres=models["confidence"], iou_thres=0.5),
        lambda: factory("ocr", models["ocr_version"], ("v14", "v15", "v16"))(
            models["ocr_model"], models["region"], backend=models["backend"]),
    ]
    for build in builds:
        try:
            build()
        except RuntimeError:
            pass
        except Exception:
            return False
    return True


@pytest.mark.parametrize("lines, why", ROWS, ids=[lines.replace("\n  ", ", ")[:60] for lines, _ in ROWS])
def test_the_check_judges_model_settings_as_the_factories_do(cfg, tmp_path, monkeypatch, lines, why):
    monkeypatch.setenv("VANTREL_MODEL_SERVER_URL", f"http://127.0.0.1:{free_port()}/")
    path = tmp_path / "server_config.yaml"
    path.write_text(f"models:\n  {lines}\n")
    try:
        cfg._check_start_config(str(path), models=True)
        refusal = None
    except ValueError as error:
        refusal = str(error)
    assert refusal == (why and why.format(file=path))

    assert factories_take(cfg.load_config(str(path))["models"]) == (why is None)
    cfg._check_start_config(str(path), file_required=False)

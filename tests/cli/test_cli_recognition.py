"""process_image and validate_file_path: models built from the arguments, rows, failures."""

import argparse
import os

import pytest

from support.cli_doubles import UNSUPPORTED, plate


def read_args(**fields):
    base = dict(command="read", input=["x.jpg"], detector_model="640p_fp32", ocr_model="fp32",
                region="univ", detector_version="v16", ocr_version="v16", backend="cpu",
                confidence=0.5, output=None, json=None)
    base.update(fields)
    return argparse.Namespace(**base)


@pytest.mark.parametrize("percent, fraction", [
    (95, 0.95), (88, 0.88), (100, 1.0), (1, 0.01), (0, 0.0), (2, 0.02), (50.5, 0.505),
])
def test_confidences_become_fractions(cli, library, percent, fraction):
    library.plates["car.jpg"] = [plate("AB123CD", percent, ltrb_conf=percent)]
    [row] = cli.process_image("/x/car.jpg", read_args())
    assert row == {"ocr_text": "AB123CD", "ocr_conf": fraction, "bbox": [10, 20, 110, 60],
                   "bbox_conf": fraction}
    assert type(row["ocr_conf"]) is float and list(row) == ["ocr_text", "ocr_conf", "bbox",
                                                            "bbox_conf"]


def test_missing_keys_take_defaults(cli, library):
    library.plates["car.jpg"] = [{}]
    assert cli.process_image("car.jpg", read_args()) == [
        {"ocr_text": "", "ocr_conf": 0.0, "bbox": [], "bbox_conf": 0.0}]


@pytest.mark.parametrize("output", [None, {}, {"other": 1}, {"results": []}])
def test_empty_pipeline_results(cli, library, output):
    library.output = output if output is not None else None
    if output is None:
        library.output = None
        library.plates = {}
    assert cli.process_image("car.jpg", read_args()) == []


@pytest.mark.parametrize("fields, detector, reader", [
    ({}, ("vt_anpr_detector_v16", ("640p_fp32",), {"backend": "cpu"}),
     ("vt_anpr_ocr_v16", ("fp32", "univ"), {"backend": "cpu"})),
    ({"detector_version": "v14", "detector_model": "small_640p_fp32", "ocr_version": "v15",
      "ocr_model": "small_int8", "region": "de", "backend": "cuda"},
     ("vt_anpr_detector_v14", ("small_640p_fp32",), {"backend": "cuda"}),
     ("vt_anpr_ocr_v15", ("small_int8", "euplus"), {"backend": "cuda"})),
    ({"detector_version": "V16", "ocr_version": "V15", "region": "eu", "backend": "directml"},
     ("vt_anpr_detector_v14", ("640p_fp32",), {"backend": "dml"}),
     ("vt_anpr_ocr_v14", ("fp32", "euplus"), {"backend": "dml"})),
])
def test_models_built_from_arguments(cli, library, fields, detector, reader):
    cli.process_image("car.jpg", read_args(**fields))
    assert library.built == [detector, reader]
    [(det, rdr, path)] = library.pipeline_calls
    assert (det.factory, rdr.factory, path) == (detector[0], reader[0], "car.jpg")


def test_record_without_fields_uses_defaults(cli, library):
    cli.process_image("car.jpg", argparse.Namespace())
    assert library.built == [("vt_anpr_detector_v16", ("640p_fp32",), {"backend": "cpu"}),
                             ("vt_anpr_ocr_v16", ("fp32", "univ"), {"backend": "cpu"})]


def test_unsupported_region_fails_before_any_model(cli, library):
    with pytest.raises(ValueError) as error:
        cli.process_image("car.jpg", read_args(region="xx"))
    assert str(error.value) == UNSUPPORTED.format("xx")
    assert library.built == []


@pytest.mark.parametrize("failure, text", [
    (RuntimeError("Download failed (dadmv16)"), "Model download failed."),
    (RuntimeError("oops daomv15 broke"), "Model download failed."),
    (RuntimeError("Model load failed (dv16)"),
     "Failed to process image. Please check your configuration."),
    (ValueError("Failed to load image"),
     "Failed to process image. Please check your configuration."),
    (ValueError("Invalid model: 320p_fp32"),
     "Failed to process image. Please check your configuration."),
])
def test_failures_get_the_tools_texts(cli, library, failure, text):
    library.failure = failure
    with pytest.raises(ValueError) as error:
        cli.process_image("car.jpg", read_args())
    assert str(error.value) == text


def test_interruption_passes_unchanged(cli, library):
    library.failure = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        cli.process_image(image_path="car.jpg", args=read_args())


def test_validate_file_path(cli, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for name in ("photo.JPG", "notes.txt", ".jpg", "a.tif"):
        (tmp_path / name).touch()
    (tmp_path / "folder").mkdir()
    os.symlink(tmp_path / "gone.jpg", tmp_path / "broken.jpg")
    os.symlink(tmp_path / "a.tif", tmp_path / "link.png")
    assert cli.validate_file_path("photo.JPG") == tmp_path / "photo.JPG"
    assert cli.validate_file_path("folder") == tmp_path / "folder"
    assert cli.validate_file_path("") == tmp_path
    assert cli.validate_file_path("link.png") == tmp_path / "a.tif"
    for name in ("notes.txt", ".jpg", "missing.jpg", "broken.jpg"):
        assert cli.validate_file_path(name) is None


def test_allowed_extensions(cli):
    assert cli.ALLOWED_IMAGE_EXTENSIONS == {".jpg", ".jpeg", ".png", ".bmp", ".tiff", ".tif"}


def test_validate_file_path_refuses_unrepresentable_paths(cli, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a.jpg").touch()
    assert cli.validate_file_path("a.jpg\0.txt") is None
    assert cli.validate_file_path(tmp_path / "a.jpg") == tmp_path / "a.jpg"
    assert cli.validate_file_path(42) is None


def test_components_bound_at_load(cli):
    import vantrel_anpr
    from vantrel_anpr import _version, regionnames
    for name in ("vantrel_anpr_from_image_file", "vt_anpr_detector_v14", "vt_anpr_detector_v16",
                 "vt_anpr_ocr_v14", "vt_anpr_ocr_v15", "vt_anpr_ocr_v16"):
        assert getattr(cli, name) is getattr(vantrel_anpr, name)
    assert cli.to_internal_region is regionnames.to_internal_region
    assert cli.__version__ == _version.__version__


def test_real_region_table_refuses_unknown_region(cli):
    with pytest.raises(ValueError) as error:
        cli.process_image("car.jpg", read_args(region="xx"))
    assert str(error.value) == UNSUPPORTED.format("xx")

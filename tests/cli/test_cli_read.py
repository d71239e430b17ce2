"""vt-anpr read: console lines, JSON file, annotated copies."""

import io
import json
import os
import resource
import signal
import subprocess
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

from support.child_process import child_env, vt_anpr_command
from support.cli_doubles import plate

TESTS = Path(__file__).resolve().parents[1]


@pytest.fixture
def work(tmp_path, monkeypatch):
    folder = tmp_path / "work"
    folder.mkdir()
    monkeypatch.chdir(folder)
    return folder


def test_read_lines_byte_for_byte(run, library, work, make_image):
    make_image(work / "car.jpg")
    make_image(work / "empty.png")
    make_image(work / "low.bmp")
    library.plates["car.jpg"] = [plate("AB123CD", 95), plate("XY98", 62), plate("LOW1", 49)]
    library.plates["low.bmp"] = [plate("Q1", 30)]
    status, out, err, _ = run("read", "car.jpg", "missing.jpg", "notes.txt", "empty.png",
                              "low.bmp")
    assert (status, err) == (0, "")
    assert out == (
        "Skip: missing.jpg\n"
        "Skip: notes.txt\n"
        "Processing 3 images | 640p_fp32/fp32 | Conf: 0.5\n"
        "car.jpg: 2 plates: AB123CD (0.95), XY98 (0.62)\n"
        "empty.png: No plates\n"
        "low.bmp: No plates\n"
        "\nTotal: 2 plates from 3 images\n")


def test_rewritten_image_path_runs_read(run, library, work, make_image):
    make_image(work / "car.jpg")
    library.plates["car.jpg"] = [plate("AB1", 100)]
    status, out, _, _ = run("car.jpg", "--confidence", "0.75")
    assert status == 0
    assert out == ("Processing 1 images | 640p_fp32/fp32 | Conf: 0.75\n"
                   "car.jpg: 1 plates: AB1 (1.00)\n\nTotal: 1 plates from 1 images\n")


@pytest.mark.parametrize("argv, heading", [
    (["--detector-model", "v14_small_640p_fp32", "--backend", "cuda", "--detector-version", "v14"],
     "Processing 1 images | v14_small_640p_fp32 (cuda)/fp32 | Conf: 0.5"),
    (["--backend", "cuda"], "Processing 1 images | 640p_fp32/fp32 | Conf: 0.5"),
    (["--confidence", "0.00001"], "Processing 1 images | 640p_fp32/fp32 | Conf: 1e-05"),
    (["--confidence", "1"], "Processing 1 images | 640p_fp32/fp32 | Conf: 1.0"),
])
def test_heading_line(run, library, work, make_image, argv, heading):
    make_image(work / "a.jpg")
    out = run("read", "a.jpg", *argv)[1]
    assert out.splitlines()[0] == heading


@pytest.mark.parametrize("threshold, kept", [
    ("0.9", ["A (0.90)"]), ("0", ["A (0.90)", "B (0.89)", "C (0.01)", "D (0.00)"]),
    ("0.01", ["A (0.90)", "B (0.89)", "C (0.01)"]),
])
def test_confidence_threshold(run, library, work, make_image, threshold, kept):
    make_image(work / "a.jpg")
    library.plates["a.jpg"] = [plate("A", 90), plate("B", 89), plate("C", 1), plate("D", 0)]
    out = run("read", "a.jpg", "--confidence", threshold)[1]
    assert f"a.jpg: {len(kept)} plates: {', '.join(kept)}\n" in out


def test_no_valid_files_ends_with_status_1(run, library, work):
    (work / "empty").mkdir()
    status, out, _, _ = run("read", "empty", "nothing.jpg")
    assert (status, out) == (1, "Skip: nothing.jpg\nNo valid files\n")


def test_folder_takes_lower_and_upper_case_suffixes(run, library, work, make_image):
    shots = work / "shots"
    make_image(shots / "a.jpg")
    make_image(shots / "b.PNG")
    make_image(shots / "c.Jpg")
    (shots / "sub").mkdir()
    make_image(shots / "sub" / "d.jpg")
    out = run("read", "shots")[1]
    assert out.startswith("Processing 2 images")
    assert sorted(line.split(":")[0] for line in out.splitlines()[1:3]) == ["a.jpg", "b.PNG"]
    assert "c.Jpg" in run("read", "shots/c.Jpg")[1]


def test_folder_leaves_out_hidden_files_that_are_still_read_when_named(run, library, work, make_image):
    shots = work / "shots"
    for name in ("a.jpg", ".hidden.jpg", "._a.jpg"):
        make_image(shots / name)
    (shots / ".jpg").write_bytes((shots / "a.jpg").read_bytes())
    out = run("read", "shots")[1]
    assert out.splitlines()[:2] == ["Processing 1 images | 640p_fp32/fp32 | Conf: 0.5", "a.jpg: No plates"]
    assert run("read", "shots/.hidden.jpg")[1].splitlines()[:2] == [
        "Processing 1 images | 640p_fp32/fp32 | Conf: 0.5", ".hidden.jpg: No plates"]


def test_failed_image_prints_error_and_run_goes_on(run, library, work, make_image):
    make_image(work / "a.jpg")
    make_image(work / "b.jpg")
    library.plates["b.jpg"] = [plate("B1", 80)]
    status, out, _, _ = run("read", "a.jpg", "b.jpg", "--region", "xx")
    assert status == 0
    assert out == (
        "Processing 2 images | 640p_fp32/fp32 | Conf: 0.5\n"
        "a.jpg: Error: Unsupported region 'xx'. Use a 2-letter country code (de, kr, us...), "
        "country name (germany, korea...), or region (eu, na, kr, cn, jp, univ).\n"
        "b.jpg: Error: Unsupported region 'xx'. Use a 2-letter country code (de, kr, us...), "
        "country name (germany, korea...), or region (eu, na, kr, cn, jp, univ).\n"
        "\nTotal: 0 plates from 2 images\n")


def test_json_file_byte_for_byte(run, library, work, make_image):
    make_image(work / "car.jpg")
    library.plates["car.jpg"] = [plate("\uc11c\uc6b812\uac003456", 95, (1, 2, 3, 4), 88),
                                 plate('Q"\\', 100, (5, 6, 7, 8), 100)]
    status, out, _, _ = run("read", "car.jpg", "--json", "out.json")
    path = (work / "out.json").resolve()
    name = str((work / "car.jpg").resolve())
    assert out.endswith(f"\nResults saved to: {path}\n\nTotal: 2 plates from 1 images\n")
    text = path.read_bytes().decode("ascii")
    expected = [
        {"ocr_text": "\uc11c\uc6b812\uac003456", "ocr_conf": 0.95, "bbox": [1, 2, 3, 4],
         "bbox_conf": 0.88, "filename": name},
        {"ocr_text": 'Q"\\', "ocr_conf": 1.0, "bbox": [5, 6, 7, 8], "bbox_conf": 1.0,
         "filename": name},
    ]
    assert text == json.dumps(expected, indent=2)
    assert '"ocr_text": "\\uc11c\\uc6b812\\uac003456",\n    "ocr_conf": 0.95,\n    "bbox": [\n' \
           '      1,\n' in text
    assert not text.endswith("\n")


def test_json_without_plates_and_unwritable_json(run, library, work, make_image):
    make_image(work / "a.jpg")
    out = run("read", "a.jpg", "--json", "none.json")[1]
    assert (work / "none.json").read_text() == "[]"
    assert f"\nResults saved to: {work / 'none.json'}\n" in out
    status, out, _, _ = run("read", "a.jpg", "--json", "no/such/dir/x.json")
    assert status == 0
    assert out.endswith("a.jpg: No plates\n\nError: Failed to save JSON results\n"
                        "\nTotal: 0 plates from 1 images\n")


def read_rgb(path):
    return np.asarray(Image.open(path).convert("RGB"))


def test_single_output_copy_with_frames(run, library, work, make_image):
    make_image(work / "car.png", size=(200, 120), colour=(10, 20, 30))
    library.plates["car.png"] = [plate("AB1", 95, (40, 50, 150, 100))]
    status, out, _, _ = run("read", "car.png", "--output", "out/annotated.png")
    assert status == 0
    assert out == ("Processing 1 images | 640p_fp32/fp32 | Conf: 0.5\n"
                   "car.png: 1 plates: AB1 (0.95)\n  \u2192 Saved: annotated.png\n"
                   "\nTotal: 1 plates from 1 images\n")
    pixels = read_rgb(work / "out" / "annotated.png")
    assert pixels.shape == (120, 200, 3)
    assert tuple(pixels[75, 40]) == (0, 255, 0) and tuple(pixels[75, 150]) == (0, 255, 0)
    assert tuple(pixels[75, 95]) == (10, 20, 30)
    assert tuple(pixels[5, 5]) == (10, 20, 30)


def test_copy_saved_without_frames_when_nothing_kept(run, library, work, make_image):
    make_image(work / "a.jpg")
    library.plates["a.jpg"] = [plate("LOW", 10)]
    out = run("read", "a.jpg", "--output", "copy.bmp")[1]
    assert "a.jpg: No plates\n  \u2192 Saved: copy.bmp\n" in out
    original = read_rgb(work / "a.jpg")
    assert np.array_equal(read_rgb(work / "copy.bmp"), original)


def test_output_naming_existing_folder_as_single_output_fails(run, library, work, make_image):
    make_image(work / "a.jpg")
    library.plates["a.jpg"] = [plate("A", 90)]
    (work / "dest").mkdir()
    status, out, _, _ = run("read", "a.jpg", "--output", "dest", "--json", "r.json")
    assert status == 0
    assert "a.jpg: 1 plates: A (0.90)\nError: " in out
    assert "Total: 1 plates from 1 images" in out
    assert len(json.loads((work / "r.json").read_text())) == 1


@pytest.mark.parametrize("output, existing, saved", [
    ("res/x.jpg", [], ["res/detected_a.jpg", "res/detected_b.jpg"]),
    ("shots", ["shots"], ["shots/detected_a.jpg", "shots/detected_b.png"]),
    ("fresh", [], ["fresh/detected_a.jpg", "fresh/detected_b.png"]),
    ("deep/er/x.tiff", [], ["deep/er/detected_a.tiff", "deep/er/detected_b.tiff"]),
])
def test_several_inputs_output_paths(run, library, work, make_image, output, existing, saved):
    make_image(work / "a.jpg")
    make_image(work / "b.png")
    for name in existing:
        (work / name).mkdir()
    status, out, _, _ = run("read", "a.jpg", "b.png", "--output", output)
    assert status == 0
    for path in saved:
        assert (work / path).is_file()
        assert Image.open(work / path).size == (160, 80)
        assert f"  \u2192 Saved: {os.path.basename(path)}\n" in out
    assert "Error" not in out


def test_same_annotated_name_gets_numbered(run, library, work, make_image):
    make_image(work / "one" / "car.jpg", colour=(255, 0, 0))
    make_image(work / "two" / "car.jpg", colour=(0, 0, 255))
    make_image(work / "car_2.jpg", colour=(0, 255, 0))
    out = run("read", "one/car.jpg", "two/car.jpg", "car_2.jpg", "one/car.jpg",
              "--output", "res")[1]
    saved = [line.split("Saved: ")[1] for line in out.splitlines() if "Saved: " in line]
    assert saved == ["detected_car.jpg", "detected_car_2.jpg", "detected_car_2_2.jpg",
                     "detected_car_3.jpg"]
    assert read_rgb(work / "res" / "detected_car.jpg")[40, 80, 0] > 200
    assert read_rgb(work / "res" / "detected_car_2.jpg")[40, 80, 2] > 200


def test_every_format_is_read_and_written(run, library, work, make_image):
    names = ["a.jpg", "b.jpeg", "c.png", "d.bmp", "e.tiff", "f.tif"]
    for name in names:
        make_image(work / name, colour=(200, 100, 50))
        library.plates[name] = [plate("P", 90, (20, 20, 100, 60))]
    out = run("read", *names, "--output", "res")[1]
    assert "Error" not in out
    for name in names:
        pixels = read_rgb(work / "res" / f"detected_{name}")
        assert pixels.shape == (80, 160, 3)
        assert tuple(pixels[40, 20]) == (0, 255, 0) or name.endswith(("jpg", "jpeg"))
        assert abs(int(pixels[55, 60, 0]) - 200) < 8


def test_interrupt_stops_the_run(run, library, work, make_image):
    make_image(work / "a.jpg")
    library.failure = KeyboardInterrupt()
    status, out, _, _ = run("read", "a.jpg", "--json", "r.json")
    assert status == 1
    assert out.endswith("a.jpg: \nOperation cancelled.\n")
    assert not (work / "r.json").exists()


def test_file_name_that_is_not_utf8(run, library, work, make_image):
    name = os.fsdecode(b"\xff.jpg")
    make_image(work / name)
    make_image(work / "plain.png")
    library.plates[name] = [plate("A1", 90)]
    library.plates["plain.png"] = [plate("B2", 80)]
    status, out, _, _ = run("read", str(work), "--json", "r.json")
    assert status == 0
    assert str(work / name) in [call[2] for call in library.pipeline_calls]
    assert "1 plates: A1 (0.90)\n" in out and "Total: 2 plates from 2 images" in out
    # The name is written as json.dumps writes the str that stands for it ("\udcff"), and the
    # other image's results are kept.
    rows = json.loads((work / "r.json").read_text())
    assert sorted(row["filename"] for row in rows) == sorted([str(work / name), str(work / "plain.png")])
    assert "\\udcff.jpg" in (work / "r.json").read_text()


def test_one_detector_and_reader_serve_every_image(run, library, work, make_image):
    for name in ("a.jpg", "b.png", "c.bmp"):
        make_image(work / name)
        library.plates[name] = [plate("P" + name[0].upper(), 90)]
    status, out, _, _ = run("read", "a.jpg", "b.png", "c.bmp", "--region", "de")
    assert status == 0
    assert out == ("Processing 3 images | 640p_fp32/fp32 | Conf: 0.5\n"
                   "a.jpg: 1 plates: PA (0.90)\nb.png: 1 plates: PB (0.90)\nc.bmp: 1 plates: PC (0.90)\n"
                   "\nTotal: 3 plates from 3 images\n")
    assert library.built == [("vt_anpr_detector_v16", ("640p_fp32",), {"backend": "cpu"}),
                             ("vt_anpr_ocr_v16", ("fp32", "euplus"), {"backend": "cpu"})]
    detectors = {id(call[0]) for call in library.pipeline_calls}
    readers = {id(call[1]) for call in library.pipeline_calls}
    assert (len(library.pipeline_calls), len(detectors), len(readers)) == (3, 1, 1)


@pytest.mark.parametrize("factory, failure, text", [
    ("vt_anpr_detector_v16", RuntimeError("Download failed (dadmv16)"), "Model download failed."),
    ("vt_anpr_ocr_v16", RuntimeError("Load failed (rv16)"),
     "Failed to process image. Please check your configuration."),
])
def test_failed_build_gives_every_image_its_error_line(run, library, work, make_image, monkeypatch, cli,
                                                       factory, failure, text):
    make_image(work / "a.jpg")
    make_image(work / "b.jpg")
    attempts = []

    def failing(*args, **kwargs):
        attempts.append(args)
        raise failure

    monkeypatch.setattr(cli, factory, failing)
    status, out, _, _ = run("read", "a.jpg", "b.jpg", "--json", "r.json")
    assert status == 0
    assert out.endswith(f"a.jpg: Error: {text}\nb.jpg: Error: {text}\n"
                        f"\nResults saved to: {work / 'r.json'}\n\nTotal: 0 plates from 2 images\n")
    assert len(attempts) == 1 and library.pipeline_calls == []


def test_failed_image_leaves_the_models_to_the_next(run, library, work, make_image, monkeypatch, cli):
    make_image(work / "a.jpg")
    make_image(work / "b.jpg")
    library.plates["b.jpg"] = [plate("B1", 80)]
    recorded = library.pipeline

    def pipeline(detector, reader, image_path):
        if image_path.endswith("a.jpg"):
            raise ValueError("Failed to load image")
        return recorded(detector, reader, image_path)

    monkeypatch.setattr(cli, "vantrel_anpr_from_image_file", pipeline)
    out = run("read", "a.jpg", "b.jpg")[1]
    assert ("a.jpg: Error: Failed to process image. Please check your configuration.\n"
            "b.jpg: 1 plates: B1 (0.80)\n") in out
    assert len(library.built) == 2


def noise_png(path, size):
    rng = np.random.default_rng(11)
    Image.fromarray(rng.integers(0, 256, (size[1], size[0], 3), dtype=np.uint8)).save(path)


FILE_SIZE_LIMIT = 64 * 1024


def read_with_file_size_limit(work, *args, plates):
    """`vt-anpr read ARGS...` in a child interpreter whose files may not grow past FILE_SIZE_LIMIT
    (Python ignores SIGXFSZ, so a write past it fails with EFBIG), with the stand-in library."""
    prelude = ("import pytest; from support import cli_doubles; from vantrel_anpr import vantrel_anpr_cli; "
               f"library = cli_doubles.Library(); library.plates.update({plates!r}); "
               "library.install(pytest.MonkeyPatch(), vantrel_anpr_cli); ")

    def limit_file_size():
        resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_SIZE_LIMIT, FILE_SIZE_LIMIT))

    return subprocess.run(vt_anpr_command("read", *args, prelude=prelude), cwd=work, capture_output=True, text=True,
                          env=child_env(TESTS, PYTHONDONTWRITEBYTECODE="1"), preexec_fn=limit_file_size,
                          timeout=120)


@pytest.mark.parametrize("args, result, line", [
    (["--json", "r.json"], "r.json", "\nError: Failed to save JSON results\n"),
    (["--output", "copy.png"], "copy.png", "noise.png: 1 plates: LONG"),
])
def test_result_file_that_cannot_be_written_whole_leaves_the_previous_one(work, args, result, line):
    assert signal.getsignal(signal.SIGXFSZ) == signal.SIG_IGN  # and so it is in the child
    noise_png(work / "noise.png", (400, 400))  # its annotated copy is far past the limit
    previous = io.BytesIO()
    Image.new("RGB", (8, 8)).save(previous, "PNG")
    (work / result).write_bytes(previous.getvalue())
    plates = {"noise.png": [plate("LONG" * 20_000, 95)]}  # its JSON text is past the limit too
    done = read_with_file_size_limit(work, "noise.png", *args, plates=plates)
    assert (done.returncode, done.stderr) == (0, "")
    assert line in done.stdout
    if result == "copy.png":
        assert "\nError: [Errno 27] File too large: 'copy.png'\n" in done.stdout
    assert (work / result).read_bytes() == previous.getvalue()
    assert sorted(os.listdir(work)) == sorted(["noise.png", result])  # no temporary left behind


def test_results_are_written_through_links(run, library, work, make_image):
    make_image(work / "a.jpg")
    library.plates["a.jpg"] = [plate("A1", 90)]
    (work / "kept").mkdir()
    (work / "kept" / "r.json").write_text("old")
    os.symlink("kept/r.json", work / "r.json")
    os.symlink("kept/copy.png", work / "copy.png")  # a link whose file is still to be made
    status, out, _, _ = run("read", "a.jpg", "--json", "r.json", "--output", "copy.png")
    assert status == 0 and "Error" not in out
    assert (work / "r.json").is_symlink() and (work / "copy.png").is_symlink()
    assert json.loads((work / "kept" / "r.json").read_text())[0]["ocr_text"] == "A1"
    assert Image.open(work / "kept" / "copy.png").size == (160, 80)
    assert sorted(os.listdir(work / "kept")) == ["copy.png", "r.json"]

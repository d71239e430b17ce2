"""vt-anpr read on the sample picture with generated models from the local model server."""

import json

import numpy as np
from PIL import Image

EXPECTED = ("Processing 1 images | 640p_fp32/fp32 | Conf: 0.5\n"
            "street.jpg: 2 plates: AB123CD (0.99), XY98KR (0.99)\n"
            "  \u2192 Saved: annotated.png\n"
            "\nResults saved to: {json}\n"
            "\nTotal: 2 plates from 1 images\n")


def test_read_sample_with_generated_models(run, home, tmp_path, monkeypatch):
    from support import cli_demo
    from support.model_server import ModelServer

    cli_demo.write_models(tmp_path / "models")
    monkeypatch.chdir(tmp_path)
    argv = ("read", str(cli_demo.SAMPLE), "--output", "annotated.png", "--json", "plates.json")
    with ModelServer(tmp_path / "models") as server:
        monkeypatch.setenv("VANTREL_MODEL_SERVER_URL", server.url)
        status, first, err, _ = run(*argv)
        assert (status, err) == (0, "")
        assert "street.jpg: " in first and "v16/vantrel_anpr_d_v16_640p_fp32.dat" in first
        assert first.endswith("2 plates: AB123CD (0.99), XY98KR (0.99)\n"
                              "  \u2192 Saved: annotated.png\n"
                              f"\nResults saved to: {tmp_path / 'plates.json'}\n"
                              "\nTotal: 2 plates from 1 images\n")
        # The second run finds the models in the cache: no download lines.
        status, second, _, _ = run(*argv)
    assert second == EXPECTED.format(json=tmp_path / "plates.json")

    rows = json.loads((tmp_path / "plates.json").read_text())
    assert [(r["ocr_text"], r["ocr_conf"], r["bbox_conf"]) for r in rows] == [
        ("AB123CD", 0.99, 0.91), ("XY98KR", 0.99, 0.91)]
    for row, (box, _, _) in zip(rows, cli_demo.PLATES):
        assert np.allclose(row["bbox"], box, atol=1)
        assert row["filename"] == str(cli_demo.SAMPLE)

    pixels = np.asarray(Image.open(tmp_path / "annotated.png").convert("RGB"))
    for x1, y1, x2, y2 in (row["bbox"] for row in rows):
        assert tuple(pixels[(y1 + y2) // 2, x1]) == (0, 255, 0)
        assert tuple(pixels[y1 - 5, x1 + 2]) == (0, 255, 0)  # the tag above the frame


def test_folder_read_checks_the_models_once_per_run(run, home, tmp_path, monkeypatch):
    import shutil

    from support import cli_demo
    from support.model_server import ModelServer

    cli_demo.write_models(tmp_path / "models")
    shots = tmp_path / "shots"
    shots.mkdir()
    for name in ("a.jpg", "b.jpg", "c.jpg"):
        shutil.copy(cli_demo.SAMPLE, shots / name)
    with ModelServer(tmp_path / "models") as server:
        monkeypatch.setenv("VANTREL_MODEL_SERVER_URL", server.url)
        assert run("read", str(shots))[0] == 0  # fills the cache
        server.clear_requests()
        status, out, _, _ = run("read", str(shots))
    assert status == 0
    assert sorted(out.splitlines()[1:4]) == [f"{name}: 2 plates: AB123CD (0.99), XY98KR (0.99)"
                                             for name in ("a.jpg", "b.jpg", "c.jpg")]
    # One update check per model file for the whole run, not per image.
    assert sorted(server.requests) == sorted(("HEAD", "/" + name) for name in (
        cli_demo.DETECTOR_FILE, cli_demo.READER_FILE, cli_demo.READER_CONFIG_FILE))

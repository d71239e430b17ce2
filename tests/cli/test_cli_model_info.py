"""The model-info text."""

EXPECTED = """
Vantrel ANPR v{v} \u2014 Model Info
=======================================================

\u2605 V16 MODELS (Default, Recommended)
-------------------------------------------------------

  Detector (--detector-version v16):
    \u2022 320p_fp32
    \u2022 640p_fp32 (default)

  OCR (--ocr-version v16):
    \u2022 fp32 (default)
    \u2022 int8


  V14 DETECTOR MODELS (--detector-version v14)
-------------------------------------------------------
  Sizes: pico, micro, small, medium, large
  Resolutions: 640p, 320p
  Precision: fp32, fp16
  Format: {{size}}_{{resolution}}_{{precision}}
  Example: --detector-model medium_640p_fp32


  V15 OCR MODELS (--ocr-version v15)
-------------------------------------------------------
  Sizes: pico, micro, small, medium, large
  Precision: fp32, int8
  Format: {{size}}_{{precision}}
  Example: --ocr-model small_fp32


  V14 OCR MODELS (--ocr-version v14)
-------------------------------------------------------
  Sizes: pico, micro, small, medium, large
  Precision: fp32
  Format: {{size}}_fp32
  Example: --ocr-model small_fp32


Regions (--region)
-------------------------------------------------------
    eup      Europe+ (EU, ex-USSR, Asia, Africa, Oceania, UK)
    na       North America (US, CA, MX)
    kr       Korea
    cn       China
    jp       Japan
    univ     Universal (default)
  Also accepts 2-letter codes (de, us, au) or names (germany, korea)


Backends (--backend)
-------------------------------------------------------
    cpu        Default, all platforms
    cuda       NVIDIA GPU (requires onnxruntime-gpu)
    directml   Windows GPU (requires onnxruntime-directml)


Examples
-------------------------------------------------------
  vt-anpr photo.jpg
  vt-anpr photo.jpg --region kr
  vt-anpr photo.jpg --detector-model 320p_fp32 --ocr-model fp32
  vt-anpr photo.jpg --backend cuda
  vt-anpr *.jpg --json results.json
"""


def test_model_info_text(run, cli, monkeypatch):
    monkeypatch.setattr(cli, "__version__", "2.1.0")
    status, out, err, _ = run("model-info", )
    assert (status, err) == (0, "")
    assert out == EXPECTED.format(v="2.1.0")
    assert len(out.splitlines()) == 66

import pytest

D16 = "v16/vantrel_anpr_d_v16_"
R16 = "v16/vantrel_anpr_r_v16_"
R15 = "v15/vantrel_anpr_r_v15_"

# Operation, argument, cache file names fetched in order (a str result when there is one file).
ACCEPTED = [
    ("download_anpr_detector_v14_model", "v14_small_640p_fp16.dat", ["vantrel_anpr_d_v14_small_640p_fp16.dat"]),
    ("download_anpr_detector_v14_model", "v14_small_640p_fp16", ["vantrel_anpr_d_v14_small_640p_fp16.dat"]),
    ("download_anpr_detector_v14_model", "small_640p_fp16.dat", ["vantrel_anpr_d_v14_small_640p_fp16.dat"]),
    ("download_anpr_detector_v14_model", "pico_320p_fp32", ["vantrel_anpr_d_v14_pico_320p_fp32.dat"]),
    ("download_anpr_detector_v16_model", "v16_640p_fp32.dat", [D16 + "640p_fp32.dat"]),
    ("download_anpr_detector_v16_model", "640p_fp32.dat", [D16 + "640p_fp32.dat"]),
    ("download_anpr_detector_v16_model", "320p_fp32", [D16 + "320p_fp32.dat"]),
    ("download_anpr_detector_model", "v10_xlarge", ["vantrel_anpr_d_v10_xlarge.dat"]),
    ("download_anpr_detector_model", "v13_middle", ["vantrel_anpr_d_v13_middle.dat"]),
    ("download_anpr_ocr_v16_model", "v16_int8", [R16 + "int8.dat", R16 + "int8_config.dat"]),
    ("download_anpr_ocr_v16_model", "fp32", [R16 + "fp32.dat", R16 + "fp32_config.dat"]),
    ("download_anpr_ocr_v15_model", "small_int8", [R15 + "small_int8.dat", R15 + "small_int8_config.dat"]),
    ("download_anpr_ocr_v15_model", "large_fp32", [R15 + "large_fp32.dat", R15 + "large_fp32_config.dat"]),
    ("download_anpr_ocr_v14_model", "small_fp32",
     ["vantrel_anpr_r_v14_small_fp32.dat", "vantrel_anpr_r_v14_small_fp32_config.dat"]),
    ("download_anpr_ocr_model", "test_eu",
     ["vantrel_anpr_r_test_eu_configure.dat", "vantrel_anpr_r_test_eu_decoder_model.dat",
      "vantrel_anpr_r_test_eu_encoder_model.dat", "vantrel_anpr_r_test_eu_preprocessor_config.dat"]),
    ("download_anpr_ocr_model", "v11_jp",
     ["vantrel_anpr_r_v11_jp_configure.dat", "vantrel_anpr_r_v11_jp_decoder_model.dat",
      "vantrel_anpr_r_v11_jp_encoder_model.dat", "vantrel_anpr_r_v11_jp_preprocessor_config.dat"]),
]

FAILURE = {
    "download_anpr_detector_model": "Operation failed (dadm)",
    "download_anpr_ocr_model": "Operation failed (daom)",
    "download_anpr_detector_v14_model": "Download failed (dadmv14)",
    "download_anpr_ocr_v14_model": "Download failed (daomv14)",
    "download_anpr_ocr_v15_model": "Download failed (daomv15)",
    "download_anpr_detector_v16_model": "Download failed (dadmv16)",
    "download_anpr_ocr_v16_model": "Download failed (daomv16)",
}

REFUSED = [
    ("download_anpr_detector_v14_model", "v14_"),
    ("download_anpr_detector_v14_model", "V14_small_640p_fp16"),
    ("download_anpr_detector_v14_model", "v14_v14_small_640p_fp16"),
    ("download_anpr_detector_v14_model", "small_640p_fp16.dat.dat"),
    ("download_anpr_detector_v14_model", "small_640p_trt_fp16"),
    ("download_anpr_detector_v16_model", "640p_trt_fp32"),
    ("download_anpr_detector_v16_model", "v16_"),
    ("download_anpr_ocr_v16_model", "int8.dat"),
    ("download_anpr_ocr_v14_model", "v14_small_fp32"),
    ("download_anpr_ocr_v14_model", "small_int8"),
    ("download_anpr_ocr_v15_model", "v15_small_fp32"),
    ("download_anpr_detector_model", "v10_nano.dat"),
    ("download_anpr_detector_model", "v11_xlarge"),
    ("download_anpr_detector_model", ""),
    ("download_anpr_detector_model", None),
    ("download_anpr_detector_model", False),
    ("download_anpr_detector_model", 0),
    ("download_anpr_detector_model", 13),
    ("download_anpr_ocr_model", "v13_jp"),
    ("download_anpr_ocr_model", "cn"),
    ("download_anpr_ocr_model", " eu"),
]


@pytest.mark.parametrize(("operation", "name", "files"), ACCEPTED)
def test_accepted_names_fetch_their_files_in_order(store, server, cache, operation, name, files):
    for file in files:
        server.put(file, b"content of " + file.encode())

    result = getattr(store, operation)(name)

    paths = [str(cache / file) for file in files]
    assert result == (paths[0] if operation.startswith("download_anpr_detector") else paths)
    assert server.requests == [(method, "/" + file) for file in files for method in ("HEAD", "GET")]
    for path, file in zip(paths, files):
        assert open(path, "rb").read() == b"content of " + file.encode()


def test_arguments_are_taken_by_keyword(store, server, cache):
    server.put(D16 + "640p_fp32.dat", b"m")
    server.put("vantrel_anpr_d_v13_nano.dat", b"m")
    assert store.download_anpr_detector_v16_model(model_name="640p_fp32") == str(cache / (D16 + "640p_fp32.dat"))
    assert store.download_anpr_detector_model(file_name="v13_nano") == str(cache / "vantrel_anpr_d_v13_nano.dat")


@pytest.mark.parametrize(("operation", "name"), REFUSED)
def test_refused_names_fail_without_fetching(store, server, operation, name):
    with pytest.raises(ValueError) as raised:
        getattr(store, operation)(name)
    assert str(raised.value) == FAILURE[operation]
    assert isinstance(raised.value.__cause__, ValueError)
    assert str(raised.value.__cause__) == FAILURE[operation]
    assert server.requests == []


def test_reader_asks_for_every_file_even_when_one_is_missing(store, server):
    server.put(R16 + "fp32_config.dat", b"{}")
    with pytest.raises(ValueError, match=r"^Download failed \(daomv16\)$"):
        store.download_anpr_ocr_v16_model("fp32")
    assert server.requests == [("HEAD", "/" + R16 + "fp32.dat"), ("HEAD", "/" + R16 + "fp32_config.dat"),
                               ("GET", "/" + R16 + "fp32_config.dat")]


def test_reader_whose_configuration_is_missing_fails(store, server):
    server.put(R16 + "int8.dat", b"weights")
    with pytest.raises(ValueError, match=r"^Download failed \(daomv16\)$"):
        store.download_anpr_ocr_v16_model("int8")
    assert [path for _, path in server.requests] == ["/" + R16 + "int8.dat"] * 2 + ["/" + R16 + "int8_config.dat"]


def test_a_fetch_that_raises_ends_the_family(store, server, tmp_path, monkeypatch):
    not_a_folder = tmp_path / "file"
    not_a_folder.write_text("")
    monkeypatch.setenv("HOME", str(not_a_folder))
    server.put("vantrel_anpr_r_v14_small_fp32.dat", b"m")
    with pytest.raises(ValueError, match=r"^Download failed \(daomv14\)$"):
        store.download_anpr_ocr_v14_model("small_fp32")
    assert server.requests == []


def test_an_argument_without_text_form_fails_with_its_error_as_cause(store, server):
    class NoText:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(ValueError, match=r"^Operation failed \(daom\)$") as raised:
        store.download_anpr_ocr_model(NoText())
    assert isinstance(raised.value.__cause__, RuntimeError)


@pytest.mark.parametrize(("truth", "fetched"), [(True, True), (False, False)])
def test_other_arguments_become_their_text_form_or_empty_when_false(store, server, cache, truth, fetched):
    class Name:
        def __bool__(self):
            return truth

        def __str__(self):
            return "v13_nano"

    server.put("vantrel_anpr_d_v13_nano.dat", b"m")
    if fetched:
        assert store.download_anpr_detector_model(Name()) == str(cache / "vantrel_anpr_d_v13_nano.dat")
    else:
        with pytest.raises(ValueError, match=r"^Operation failed \(dadm\)$"):
            store.download_anpr_detector_model(Name())
    assert bool(server.requests) == fetched


def test_module_surface(store):
    assert store.__all__ == [
        "download_anpr_detector_model",
        "download_anpr_detector_v14_model",
        "download_anpr_detector_v16_model",
        "download_anpr_ocr_model",
        "download_anpr_ocr_v14_model",
        "download_anpr_ocr_v16_model",
    ]
    namespace = {}
    exec("from vantrel_anpr.vantrel_anpr_p import *", namespace)
    assert sorted(k for k in namespace if not k.startswith("__")) == sorted(store.__all__)
    assert callable(store.download_anpr_ocr_v15_model)
    assert not hasattr(store, "_internal_download_file")
    assert not hasattr(store, "_internal_download_anpr_detector_model")

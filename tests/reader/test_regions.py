"""Region words, the REGION_MAPPING tables, national mappings and region switching."""

import warnings

import numpy as np
import pytest

from support import reader_models as rm
from support.threads import failures_in_threads
from vantrel_anpr import vantrel_anpr_r_v14, vantrel_anpr_r_v15, vantrel_anpr_r_v16

COARSE_TABLE = [
    ("kr", "kor"), ("eup", "euplus"), ("na", "na"), ("cn", "china"), ("univ", "univ"), ("kor", "kor"),
    ("euplus", "euplus"), ("china", "china"), ("korea", "kor"), ("korean", "kor"), ("korearepublic", "kor"),
    ("eu", "euplus"), ("europe", "euplus"), ("european", "euplus"), ("europeplus", "euplus"),
    ("northamerica", "na"), ("northamerican", "na"), ("chinese", "china"), ("universal", "univ"),
    ("all", "univ"), ("global", "univ"), ("world", "univ"),
]


@pytest.mark.parametrize("module", [vantrel_anpr_r_v14, vantrel_anpr_r_v15])
def test_coarse_table_in_order(module):
    assert list(module.REGION_MAPPING.items()) == COARSE_TABLE


def test_fine_table_shape_and_order():
    table = vantrel_anpr_r_v16.REGION_MAPPING
    assert len(table) == 215
    assert len(set(table.values())) == 95
    keys = list(table)
    assert keys[:6] == ["eup", "euplus", "europe", "european", "europeplus", "eu"]
    assert keys[37] == "world" and keys[38] == "ad" and keys[-1] == "hongkong"
    assert keys.index("gb") < keys.index("us") < keys.index("ar") < keys.index("hk")
    broad = {"euplus", "eu", "asia", "africa", "oceania", "exussr", "southamerica", "na", "korea", "china",
             "japan", "univ"}
    # Broad codes resolve to themselves; country codes are no keys.
    assert all(table[code] == code for code in broad)
    assert not any(code in table for code in set(table.values()) - broad)


@pytest.mark.parametrize(
    "word, code",
    [("de", "eude"), ("Germany", "eude"), ("sa", "asiasa"), ("sa_group", "sagroup"), ("ad", "euad"),
     ("ru", "exussrru"), ("AE", "asiaae"), ("uk", "ukuk"), ("US", "northamericaus"), ("hong kong", "chinahk"),
     ("EU+", "euplus"), ("eu", "eu"), ("KR", "korea"), (" Korea ", "korea"), ("korea-republic", "korea"),
     ("KOREA_REPUBLIC", "korea"), ("WORLD", "univ"), ("Mexico", "northamericamx"), ("nz", "oceanianz")],
)
def test_fine_words_resolve(word, code):
    token = vantrel_anpr_r_v16._normalize_region_token(word)
    assert vantrel_anpr_r_v16.REGION_MAPPING.get(token, token) == code


@pytest.mark.parametrize(
    "word, code",
    [("KR", "kor"), (" Korea ", "kor"), ("korea-republic", "kor"), ("KOREA_REPUBLIC", "kor"), ("eu", "euplus"),
     ("EU+", "eu+"), ("All", "univ"), ("Global", "univ")],
)
def test_coarse_words_resolve(word, code):
    token = vantrel_anpr_r_v15._normalize_region_token(word)
    assert vantrel_anpr_r_v15.REGION_MAPPING.get(token, token) == code


def test_normalisation_keeps_other_white_space_and_is_idempotent():
    normalize = vantrel_anpr_r_v16._normalize_region_token
    assert normalize("ŞAN\tMARINO ") == "şan\tmarino"
    assert normalize(normalize("North-America ")) == normalize("North-America ") == "northamerica"


def test_v16_national_mappings_merge_and_groups():
    result = vantrel_anpr_r_v16._normalize_national_mappings(
        {"DE": [9, 5, 5], "germany": [7, 5], "fr": [11], "euplus": [1], "ru": [20], "exussr": [2]}
    )
    assert result == {"eude": [5, 7, 9], "eufr": [11], "euplus": [1], "exussrru": [20], "exussr": [2],
                      "eu": [5, 7, 9, 11]}
    assert list(result) == ["eude", "eufr", "euplus", "exussrru", "exussr", "eu"]


def config_with(mappings):
    return rm.reader_config(national_mappings=mappings)


BASE = rm.scores_for_text("A", 3)


def test_v15_first_key_of_a_code_wins_and_errors_list_codes_in_mapping_order(build_reader):
    reader = build_reader("v15", BASE, config=config_with({"KR": [4, 5], "korea": [6], "eu": [7]}), region="korea")
    assert reader.current_region == "kor"
    assert reader.available_regions == ["euplus", "kor", "univ"]
    with pytest.raises(ValueError) as failure:
        reader.set_region("EU+")
    assert str(failure.value) == "Invalid region: EU+. Valid: ['kor', 'euplus', 'univ']"
    with pytest.raises(ValueError) as failure:
        reader.set_region("e\x00u")
    assert str(failure.value) == "Invalid region: e\x00u. Valid: ['kor', 'euplus', 'univ']"
    assert reader.current_region == "kor"


def test_v15_unknown_region_at_construction_is_a_load_failure(build_reader):
    with pytest.raises(RuntimeError, match=r"^Load failed \(rv15\)$"):
        build_reader("v15", BASE, config=config_with({"kor": [4]}), region="china")


def test_v16_countries_answer_to_their_group(build_reader):
    reader = build_reader("v16", BASE, config=config_with({"eude": [4, 5], "eufr": [6, 4]}), region="Germany")
    assert reader.current_region == "eude"
    assert reader.available_regions == ["eu", "eude", "eufr", "univ"]
    reader.set_region("eu")
    assert reader.current_region == "eu"


def test_v16_unknown_region_falls_back_with_a_warning(build_reader):
    config = config_with({"korea": [4], "eude": [5]})
    with pytest.warns(UserWarning) as caught:
        reader = build_reader("v16", BASE, config=config, region="sa_group")
    vocab_size = len(rm.DEFAULT_VOCAB)
    assert str(caught[0].message) == (
        f"[OCR-V16] Region 'sagroup' (resolved: 'sagroup') not available in this model. Falling back to 'univ' "
        f"(all {vocab_size} chars). Available: ['eu', 'eude', 'korea', 'univ']"
    )
    assert reader.current_region == "univ"
    with pytest.warns(UserWarning, match=r"Region 'Brazil' \(resolved: 'southamericabr'\)"):
        reader.set_region("Brazil")
    with pytest.warns(UserWarning, match="Region 'b\x00r' \\(resolved: 'b\x00r'\\) not available in this model"):
        reader.set_region("b\x00r")
    assert reader.current_region == "univ"


def test_v16_fallback_turned_into_an_error_fails_the_switch(build_reader):
    reader = build_reader("v16", BASE, config=config_with({"korea": [4]}), region="korea")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            reader.set_region("japan")
    assert reader.current_region == "korea"


def a_then_5():
    """Model output in which "A" scores highest and "5" second: a letters region reads A, a
    digits region 5."""
    base = np.zeros((2, len(rm.DEFAULT_VOCAB)), dtype=np.float32)
    base[0, rm.ids_for_text("A")[0]] = 10.0
    base[0, rm.ids_for_text("5")[0]] = 8.0
    base[1, 3] = 10.0
    return base


def test_region_switch_changes_the_reading(build_reader):
    base = a_then_5()
    reader = build_reader("v14", base, region="europe")
    image = np.zeros((8, 8, 3), dtype=np.uint8)
    assert reader.current_region == "euplus"
    assert reader.predict(image)[0] == "A"
    reader.set_region("Korea")
    assert (reader.current_region, reader.predict(image)[0]) == ("kor", "5")


@pytest.mark.parametrize("generation", ["v14", "v15", "v16"])
def test_region_none_means_universal(build_reader, generation):
    reader = build_reader(generation, BASE, region=None)
    assert reader.current_region == "univ"
    reader.set_region("kr")
    reader.set_region(None)
    assert reader.current_region == "univ"


def test_region_attributes_are_read_only_and_set_region_checks_its_type(build_reader):
    reader = build_reader("v16", BASE)
    with pytest.raises(AttributeError):
        reader.current_region = "korea"
    with pytest.raises(AttributeError):
        reader.available_regions = []
    with pytest.raises(AttributeError):
        reader.extra = 1
    with pytest.raises(TypeError, match="region"):
        reader.set_region(5)


@pytest.mark.parametrize("generation, word, line", [
    ("v15", "Korea", "\x1b[96m[OCR-V15] Region set to: Korea (16 chars)\x1b[0m\n"),
    ("v16", "Korea", "\x1b[96m[OCR-V16] Region set to: korea (16 chars)\x1b[0m\n"),
    ("v14", "world", "\x1b[91m[OCR-V14] Region set to: univ (all 37 chars)\x1b[0m\n"),
])
def test_verbose_region_line(build_reader, monkeypatch, capsys, generation, word, line):
    digits = list(range(4, 16))
    reader = build_reader(generation, BASE, config=config_with({"korea": [0, 1, 2, 3] + digits}))
    monkeypatch.setenv("VANTREL_VERBOSE", "1")
    capsys.readouterr()
    # The verbosity is read when the reader is built: a quiet reader stays quiet.
    reader.set_region(word)
    assert capsys.readouterr().out == ""
    loud = build_reader(generation, BASE, config=config_with({"korea": [0, 1, 2, 3] + digits}))
    capsys.readouterr()
    loud.set_region(word)
    assert capsys.readouterr().out == line


def test_region_switches_while_other_threads_predict(build_reader):
    base = a_then_5()
    reader = build_reader("v15", base, region="euplus")
    crops = [np.full((12, 40, 3), v, dtype=np.uint8) for v in (0, 90, 180, 255)]
    seen = set()

    def predict_many():
        for _ in range(150):
            seen.update(text for text, _ in reader.predict(crops))

    def switch_regions():
        for i in range(300):
            reader.set_region("kr" if i % 2 else "eu")

    assert failures_in_threads(predict_many, 4, while_running=switch_regions) == []
    assert seen <= {"A", "5"}

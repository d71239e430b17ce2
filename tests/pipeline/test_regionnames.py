"""Region words -> region codes and reader region names."""

import pytest

from vantrel_anpr import regionnames

INTERNAL = {"kr": "korea", "eup": "euplus", "na": "na", "cn": "china", "jp": "japan", "univ": "univ"}

ALIASES = {
    "eup": "eu eup euplus europe european europeplus ussr exussr asia africa oceania ad al at ba be bg "
    "ch cy de dk es fi fr gr hr hu ie it li lu mc me mk mt nl no pl pt rs se si sk andorra albania "
    "austria bosnia bosniaandherzegovina belgium bulgaria switzerland cyprus germany denmark spain "
    "finland france greece croatia hungary ireland italy liechtenstein luxembourg monaco montenegro "
    "macedonia northmacedonia malta netherlands norway poland portugal serbia sweden slovenia "
    "slovakia am by ee ge kg kz lt lv ru su tj uz armenia belarus estonia georgia kyrgyzstan "
    "kazakhstan lithuania latvia russia tajikistan uzbekistan id my tr indonesia malaysia turkey "
    "turkiye ma morocco au australia gb uk unitedkingdom britain greatbritain",
    "na": "na northamerica northamerican us ca mx usa unitedstates america canada mexico",
    "kr": "kr korea korean southkorea korearepublic kor krkr",
    "cn": "cn china chinese chinacn",
    "jp": "jp japan japanese",
    "univ": "univ universal all global world",
}
TABLE = [(alias, code) for code, words in ALIASES.items() for alias in words.split()]


@pytest.mark.parametrize("alias, code", TABLE)
def test_every_alias(alias, code):
    assert regionnames.normalize_region_alias(alias) == code
    assert regionnames.to_api_region(alias) == code
    assert regionnames.to_internal_region(alias) == INTERNAL[code]


@pytest.mark.parametrize(
    "word, code",
    [
        (None, "univ"),
        (" DE\t", "eup"),
        ("Germany", "eup"),
        ("GERMANY", "eup"),
        ("Bosnia and Herzegovina", "eup"),
        ("South Korea", "kr"),
        ("south_korea", "kr"),
        ("SOUTH-KOREA", "kr"),
        ("United States", "na"),
        ("north-america", "na"),
        ("\u3000de\u00a0", "eup"),  # ideographic space and no-break space are white space
        ("\u2003Japan\u2029", "jp"),
        ("\u212ar", "kr"),  # KELVIN SIGN lower-cases to "k"
        ("\x1fcn\x1c", "cn"),  # information separators count as white space for str.strip()
    ],
)
def test_words_are_normalised_with_unicode_white_space_and_case(word, code):
    assert regionnames.normalize_region_alias(word) == code
    assert regionnames.to_internal_region(word) == INTERNAL[code]


@pytest.mark.parametrize(
    "word, shown",
    [
        ("", ""),
        (" Mars ", " Mars "),
        (5, "5"),
        ("Korea, Republic", "Korea, Republic"),
        ("U.S.", "U.S."),
        ("south\tkorea", "south\tkorea"),
        ("EU+", "EU+"),
        ("T\u00fcrkiye", "T\u00fcrkiye"),
        ("\u200bde", "\u200bde"),  # a zero-width space is no white space
        ("d\ud800e", "d\ud800e"),
    ],
)
@pytest.mark.parametrize("function", ["normalize_region_alias", "to_internal_region", "to_api_region"])
def test_unknown_words_raise_with_the_callers_text(function, word, shown):
    message = (
        f"Unsupported region '{shown}'. Use a 2-letter country code (de, kr, us...), country name "
        "(germany, korea...), or region (eu, na, kr, cn, jp, univ)."
    )
    with pytest.raises(ValueError) as caught:
        getattr(regionnames, function)(word)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "text, key",
    [(None, "univ"), (" North_America - ", "northamerica"), ("Ä-b c", "äbc"), ("a\tb", "a\tb"), ("", "")],
)
def test_normalize_key(text, key):
    assert regionnames._normalize_key(text) == key


def test_codes_that_are_their_own_reader_names():
    assert regionnames.to_internal_region("univ") == "univ"
    assert regionnames.to_internal_region("na") == "na"
    assert regionnames.to_internal_region(None) == "univ"


def test_only_the_three_functions_are_public():
    public = sorted(name for name in dir(regionnames) if not name.startswith("_"))
    assert public == ["normalize_region_alias", "to_api_region", "to_internal_region"]

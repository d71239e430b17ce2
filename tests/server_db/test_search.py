import pytest
from history_rows import add, set_timestamp

MMC_FIRST = {"meta": {}, "per_plate": [
    {"mmc_make": "Škoda", "mmc_model": "Octavia", "mmc_color": "white", "mmc_type": "sedan",
     "mmc_plate_nation": "CZ", "mmc_vehicle_side": "front"},
    {"mmc_make": "Volvo", "mmc_color": "red"}]}


@pytest.fixture
def rows(db, raw):
    """Four detections, oldest first: ids 1..4."""
    a = add(db, ["AB123", "서울12가"], [90, 40])
    b = add(db, ["XY_99"], [30])
    c = add(db, [], [])
    d = add(db, ["ab-777"], [50, 10])
    db.update_mmc_data(a, MMC_FIRST)
    for row_id, stamp in zip((a, b, c, d), ("2024-05-01T10:00:00", "2024-05-01T18:30:00.250000",
                                          "2024-05-02T09:00:00", "2024-05-03T07:00:00")):
        set_timestamp(raw, "detections", row_id, stamp)
    return a, b, c, d


def ids(found):
    return [r["id"] for r in found]


def test_defaults_return_newest_first(db, rows):
    found = db.search_plates()
    assert ids(found) == [4, 3, 2, 1]
    assert found[-1]["plates"] == ["AB123", "서울12가"]


@pytest.mark.parametrize("query, expected", [
    ("AB", [4, 1]),            # ASCII letters ignore case
    ("ab1", [1]),
    ("서울", [1]),               # non-Latin text is found although it is stored escaped
    ("%", [4, 3, 2, 1]),       # the wildcard keeps its meaning: every row with a plates text
    ("XY_9", [2]),
    ("A_1", [1]),              # "_" is any one character
    ("ZZZ", []),
])
def test_query_matches_the_plate_list(db, rows, query, expected):
    assert ids(db.search_plates(query=query)) == expected


@pytest.mark.parametrize("filters, expected", [
    ({"mmc_make": "škoda"}, []),          # case of non-ASCII letters counts
    ({"mmc_make": "Škoda"}, [1]),
    ({"mmc_make": "white"}, [1]),         # the value may follow the key anywhere later
    ({"mmc_make": "Volvo", "mmc_color": "RED"}, [1]),
    ({"mmc_model": "octavia"}, [1]),
    ({"mmc_type": "sedan"}, [1]),
    ({"mmc_nation": "CZ"}, [1]),
    ({"mmc_side": "front"}, [1]),
    ({"mmc_side": "rear"}, []),
    ({"mmc_color": "%"}, [1]),            # rows without vehicle attributes never match
])
def test_vehicle_attribute_filters(db, rows, filters, expected):
    assert ids(db.search_plates(**filters)) == expected


def test_date_bounds(db, rows):
    assert ids(db.search_plates(date_from="2024-05-02")) == [4, 3]
    assert ids(db.search_plates(date_to="2024-05-01")) == [2, 1]  # the whole day
    assert ids(db.search_plates(date_from="2024-05-01T12:00:00", date_to="2024-05-02T09:00:00")) == [3, 2]


@pytest.mark.parametrize("min_confidence, limit, offset, expected", [
    (0, 100, 0, [4, 3, 2, 1]),
    (-5, 100, 0, [4, 3, 2, 1]),
    (50, 100, 0, [4, 1]),     # [50, 10] passes on equality; [30] does not; no plates never
    (50, 1, 0, [4]),
    (50, 1, 1, [1]),          # offset counts matching rows
    (91, 100, 0, []),
    (30, 2, 0, [4, 2]),       # a page is full once enough rows match
    (30, -1, -3, [4, 2, 1]),
])
def test_min_confidence_is_applied_before_paging(db, rows, min_confidence, limit, offset, expected):
    assert ids(db.search_plates(min_confidence=min_confidence, limit=limit, offset=offset)) == expected


def test_filters_combine_and_values_stay_parameters(db, rows):
    assert ids(db.search_plates(query="AB", min_confidence=60, mmc_make="Volvo")) == [1]
    assert ids(db.search_plates(query="'; DROP TABLE detections; --")) == []
    assert ids(db.search_plates(query='"')) == []
    assert len(db.search_plates()) == 4
    assert ids(db.search_plates(query=None, mmc_make=None, date_to=None)) == [4, 3, 2, 1]
    with pytest.raises(TypeError):
        db.search_plates(query=5)


def test_query_with_quote_and_backslash_finds_the_stored_text(db):
    row_id = add(db, ['A"B\\C'])
    assert ids(db.search_plates(query='A"B\\C')) == [row_id]


def test_empty_table(db):
    assert db.search_plates() == []
    assert db.search_plates(query="A", min_confidence=10) == []

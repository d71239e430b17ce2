"""The vehicle-attribute step: queries, merging, copied reply keys and mmc_error."""

import numpy as np
import pytest

from pipeline_doubles import FIELDS, Client, Detector, PlateReader, attributes, picture
from vantrel_anpr import vantrel_anpr_sdk as sdk

ATTRIBUTE_KEYS = [k for f in FIELDS for k in (f"mmc_{f}", f"mmc_{f}_conf")]


def _run(boxes, reply=None, error=None, reader=None, size=(1080, 1920)):
    client = Client(reply, error)
    image = np.zeros((*size, 3), np.uint8)
    out = sdk.vantrel_anpr_from_cv2(Detector(boxes), reader, image, client)
    return out, client


def test_one_call_with_every_plate_and_fractional_boxes():
    out, client = _run([(100, 50, 300, 150), (0, 0, 1920, 1080)], reader=PlateReader([("AB1", 90), ("", 0)]))
    ((image, plates),) = client.calls
    assert image.shape == (1080, 1920, 3)
    assert plates == [
        {"ocr": "AB1", "ltrb": [0.0521, 0.0463, 0.1562, 0.1389]},  # 300 / 1920 = 0.15625, a tie to even
        {"ocr": "", "ltrb": [0.0, 0.0, 1.0, 1.0]},
    ]
    assert [list(p) for p in plates] == [["ocr", "ltrb"]] * 2


def test_reader_only_query_covers_the_whole_image():
    client = Client()
    sdk.vantrel_anpr_from_cv2(PlateReader(), picture(480, 640), client)
    assert client.calls[0][1] == [{"ocr": "P1", "ltrb": [0.0, 0.0, 1.0, 1.0]}]


@pytest.mark.parametrize("conf, filled", [(0.8765, 87.6), (0.955, 95.5), (1, 100.0), (0.12345, 12.3)])
def test_empty_plate_text_is_filled_from_the_reply(conf, filled):
    out, _ = _run([(100, 50, 300, 150)], {"results": [attributes("AB123", conf, make="Audi")]})
    row = out["results"][0]
    assert list(row) == ["ocr", "ocr_conf", "ltrb", "ltrb_conf", *ATTRIBUTE_KEYS]
    assert (row["ocr"], row["ocr_conf"]) == ("AB123", filled) and type(row["ocr_conf"]) is float
    assert row["mmc_plate_conf"] == conf and row["mmc_make"] == "Audi"


@pytest.mark.parametrize(
    "reading, record, expected",
    [
        (None, attributes("", 0.0), ("", 0.0)),  # nothing to fill from
        (("XY12", 77), attributes("XY112", 0.99), ("XY12", 77)),  # the reader's text stays
        (None, {"mmc_plate": "AB1"}, ("AB1", 0.0)),  # no confidence: 0
        (None, {"mmc_plate": 5, "mmc_plate_conf": 0.5}, ("", 0.0)),  # no text
    ],
)
def test_fill_rules(reading, record, expected):
    reader = PlateReader([reading]) if reading else None
    out, _ = _run([(100, 50, 300, 150)], {"results": [record]}, reader=reader)
    row = out["results"][0]
    assert (row["ocr"], row["ocr_conf"]) == expected


def test_record_keys_replace_row_values_in_place():
    record = {"mmc_make": "VW", "ltrb_conf": 5, "ocr_conf": 0.1, "extra": [1]}
    out, _ = _run([(100, 50, 300, 150)], {"results": [record]})
    row = out["results"][0]
    assert list(row) == ["ocr", "ocr_conf", "ltrb", "ltrb_conf", "mmc_make", "extra"]
    assert (row["ocr_conf"], row["ltrb_conf"]) == (0.1, 5)


def test_fewer_records_than_rows_and_a_reply_without_results():
    boxes = [(10, 10, 50, 30), (60, 10, 90, 30), (100, 10, 150, 30)]
    out, _ = _run(boxes, {"results": [attributes(), attributes()], "mmc_request_sec": 1.5})
    assert ["mmc_make" in r for r in out["results"]] == [True, True, False]
    assert out["mmc_request_sec"] == 1.5
    out, _ = _run(boxes, {"mmc_model_sec": 0.25})
    assert [list(r) for r in out["results"]] == [["ocr", "ocr_conf", "ltrb", "ltrb_conf"]] * 3
    assert out["mmc_model_sec"] == 0.25


@pytest.mark.parametrize(
    "reply, copied",
    [
        ({"results": [], "mmc_backend": "local", "mmc_request_sec": 2.0, "mmc_model_sec": 1.5},
         {"mmc_model_sec": 1.5, "mmc_request_sec": 2.0}),
        ({"mmc_request_id": "r-1", "mmc_calls_today": 3, "_client_sec": 0.3, "mmc_daily_limit": 100,
          "mmc_error": "partial", "mmc_request_sec": 0.2},
         {"mmc_request_sec": 0.2, "mmc_daily_limit": 100, "mmc_calls_today": 3, "mmc_request_id": "r-1"}),
    ],
)
def test_top_level_keys_taken_over_in_fixed_order(reply, copied):
    out, _ = _run([(10, 10, 50, 30)], reply)
    assert list(out) == ["results", "ltrb_proc_sec", "ocr_proc_sec", *copied]
    assert {k: out[k] for k in copied} == copied


class QuotaError(RuntimeError):
    pass


class Unprintable(Exception):
    def __str__(self):
        raise ValueError("no text")


@pytest.mark.parametrize(
    "error, text",
    [
        (RuntimeError("Daily quota exceeded"), "Daily quota exceeded"),
        (ValueError("Invalid image"), "ValueError: Invalid image"),
        (TypeError("bad plates"), "TypeError: bad plates"),
        (KeyError("results"), "KeyError: 'results'"),
        (ConnectionRefusedError("refused"), "ConnectionRefusedError: refused"),
        (QuotaError("over"), "QuotaError: over"),  # only RuntimeError itself goes without its name
        (Unprintable("x"), "Unprintable"),  # an error without a text still stays inside the output
    ],
)
def test_client_failures_become_mmc_error(error, text):
    out, client = _run([(10, 10, 50, 30)], error=error)
    assert len(client.calls) == 1
    assert list(out) == ["results", "ltrb_proc_sec", "ocr_proc_sec", "mmc_error"]
    assert out["mmc_error"] == text
    assert list(out["results"][0]) == ["ocr", "ocr_conf", "ltrb", "ltrb_conf"]


def test_a_reply_that_is_no_mapping_becomes_mmc_error():
    out, _ = _run([(10, 10, 50, 30)], reply=[1, 2])
    assert out["mmc_error"].startswith("AttributeError: ")


def test_a_failure_while_merging_keeps_what_was_merged():
    class Record(dict):
        def get(self, key, default=None):
            if key == "mmc_plate":
                raise LookupError("broken record")
            return super().get(key, default)

    out, _ = _run([(10, 10, 50, 30), (60, 10, 90, 30)], {"results": [Record(mmc_make="VW"), attributes()]})
    assert out["mmc_error"] == "LookupError: broken record"
    assert out["results"][0]["mmc_make"] == "VW" and "mmc_make" not in out["results"][1]


def test_a_plate_text_without_a_truth_value_stops_the_merge_with_its_own_error():
    reader = PlateReader([(np.array([1, 2]), 5), ("XY", 7)])
    reply = {"results": [attributes("AB", 0.5), attributes("CD", 0.5)], "mmc_request_sec": 1.0}
    out, _ = _run([(10, 10, 50, 30), (60, 10, 90, 30)], reply, reader=reader)
    assert out["mmc_error"].startswith("ValueError: The truth value of an array")
    assert "mmc_make" in out["results"][0] and "mmc_make" not in out["results"][1]
    assert "mmc_request_sec" not in out


def test_direct_step_on_rows_without_a_box():
    output = {"results": [{"ocr": "A"}], "ltrb_proc_sec": 0.0, "ocr_proc_sec": 0.0}
    assert sdk._enrich_mmc(Client(), picture(), output["results"], output) is None
    assert output["mmc_error"] == "KeyError: 'ltrb'"


def test_interruptions_are_not_swallowed():
    with pytest.raises(KeyboardInterrupt):
        _run([(10, 10, 50, 30)], error=KeyboardInterrupt())


def test_the_client_gets_the_callers_array():
    image = picture()
    client = Client()
    sdk.vantrel_anpr_from_cv2(Detector([(10, 10, 50, 30)]), image, client)
    assert client.calls[0][0] is image


# A record value that a row cannot hold under its key: (record, the refused key and what the row
# holds there).
WRONG_RECORDS = [
    ({"ocr": 12345}, "'ocr' is not a text"),
    ({"ocr": None}, "'ocr' is not a text"),
    ({"ocr_conf": "high"}, "'ocr_conf' is not a number"),
    ({"ltrb": "nonsense"}, "'ltrb' is not four numbers"),
    ({"ltrb": [1, 2, 3]}, "'ltrb' is not four numbers"),
    ({"ltrb": [1, 2, 3, "4"]}, "'ltrb' is not four numbers"),
    ({"ltrb": [1, 2, 3, True]}, "'ltrb' is not four numbers"),
    ({"ltrb_conf": None}, "'ltrb_conf' is not a number"),
    ({"mmc_make": {"name": "VW"}, "mmc_color": 7}, "'mmc_make' is not a text or null"),
    ({"mmc_color": 7}, "'mmc_color' is not a text or null"),
    ({"mmc_plate": ["AB1"]}, "'mmc_plate' is not a text or null"),
    ({"mmc_make_conf": "0.9"}, "'mmc_make_conf' is not a number or null"),
    ({"mmc_type_conf": True}, "'mmc_type_conf' is not a number or null"),
]


@pytest.mark.parametrize("record, refused", WRONG_RECORDS, ids=[r for _, r in WRONG_RECORDS])
def test_a_record_value_the_row_cannot_hold_is_not_taken_over(record, refused):
    reply = {"results": [attributes("AB1", 0.9, make="VW"), {"mmc_make": "Audi", **record}, attributes()],
             "mmc_request_sec": 1.5}
    out, _ = _run([(10, 10, 50, 30), (60, 10, 90, 30), (100, 10, 150, 30)], reply,
                  reader=PlateReader([("P1", 90), ("P2", 80), ("P3", 70)]))
    first, second, third = out["results"]
    assert out["mmc_error"] == "TypeError: record 1 of the reply: " + refused
    assert first["mmc_make"] == "VW"  # the rows before keep what they took
    assert second == {"ocr": "P2", "ocr_conf": 80, "ltrb": [60, 10, 90, 30], "ltrb_conf": 90}
    assert list(third) == ["ocr", "ocr_conf", "ltrb", "ltrb_conf"]
    assert "mmc_request_sec" not in out


def test_values_a_row_can_hold_are_taken_over():
    record = {"ocr": "ZZ9", "ocr_conf": 0.5, "ltrb": (1.5, 2, 3, 4), "ltrb_conf": 7, "mmc_make": None,
              "mmc_make_conf": None, "mmc_color": "", "mmc_color_conf": float("nan"), "extra": {"any": [object]}}
    out, _ = _run([(10, 10, 50, 30)], {"results": [record], "mmc_request_id": None, "mmc_model_sec": None,
                                       "mmc_daily_limit": None})
    assert "mmc_error" not in out
    row = out["results"][0]
    assert list(row) == list(record)
    assert all(row[k] is record[k] for k in record)
    assert (out["mmc_model_sec"], out["mmc_daily_limit"], out["mmc_request_id"]) == (None, None, None)


def plain(value):
    """The value with its type, into lists and tuples, to tell 1000 from 1000.0 and from numpy's."""
    if isinstance(value, (list, tuple)):
        return type(value), [plain(v) for v in value]
    return type(value), value


# Numbers of other types than int and float, from a client written in Python, as a row takes them:
# (record key, value given, value taken).
RECORD_NUMBERS = [
    ("ocr_conf", np.float32(0.5), 0.5),
    ("ltrb_conf", np.int64(7), 7),
    ("ltrb", (1.5, 2, 3, np.int64(4)), (1.5, 2, 3, 4)),
    ("ltrb", [np.float64(1.25), np.int32(2), 3, 4], [1.25, 2, 3, 4]),
    ("mmc_make_conf", np.float64(0.75), 0.75),
    ("mmc_color_conf", np.float16(0.5), 0.5),
    ("mmc_type_conf", np.uint8(1), 1),
    ("mmc_score", np.float32(0.25), 0.25),  # a key of the service's own
]


@pytest.mark.parametrize("key, given, taken", RECORD_NUMBERS, ids=[f"{k}-{type(g).__name__}" for k, g, _ in RECORD_NUMBERS])
def test_numbers_of_any_real_type_are_taken_as_plain_numbers(key, given, taken):
    out, _ = _run([(10, 10, 50, 30)], {"results": [{"mmc_make": "VW", key: given}]})
    assert "mmc_error" not in out
    assert plain(out["results"][0][key]) == plain(taken)


# Top-level values that the design allows, as the output takes them: (reply keys, output keys).
REPLY_VALUES = [
    ({"mmc_request_id": 12345}, {"mmc_request_id": 12345}),
    ({"mmc_request_id": 2.5}, {"mmc_request_id": 2.5}),
    ({"mmc_request_id": True}, {"mmc_request_id": True}),
    ({"mmc_request_id": np.int64(9)}, {"mmc_request_id": 9}),
    ({"mmc_daily_limit": None, "mmc_calls_today": 17}, {"mmc_daily_limit": None, "mmc_calls_today": 17}),
    ({"mmc_daily_limit": 500, "mmc_calls_today": None}, {"mmc_daily_limit": 500, "mmc_calls_today": None}),
    ({"mmc_daily_limit": 1000.0, "mmc_calls_today": 5.0}, {"mmc_daily_limit": 1000, "mmc_calls_today": 5}),
    ({"mmc_daily_limit": np.int32(100), "mmc_calls_today": np.float64(3.0)},
     {"mmc_daily_limit": 100, "mmc_calls_today": 3}),
    ({"mmc_model_sec": np.float32(0.25), "mmc_request_sec": np.int64(2)}, {"mmc_model_sec": 0.25, "mmc_request_sec": 2}),
]


@pytest.mark.parametrize("keys, taken", REPLY_VALUES, ids=[repr(k) for k, _ in REPLY_VALUES])
def test_reply_values_the_design_allows_are_taken_as_plain_values(keys, taken):
    out, _ = _run([(10, 10, 50, 30)], {"results": [attributes(make="VW")], **keys})
    assert "mmc_error" not in out
    assert {k: plain(v) for k, v in out.items() if k.startswith("mmc_")} == {k: plain(v) for k, v in taken.items()}
    assert out["results"][0]["mmc_make"] == "VW"


WRONG_REPLY_KEYS = [
    ({"mmc_request_sec": "slow"}, "'mmc_request_sec' of the reply is not a number or null"),
    ({"mmc_model_sec": [1]}, "'mmc_model_sec' of the reply is not a number or null"),
    ({"mmc_daily_limit": "100", "mmc_calls_today": 3}, "the usage figures of the reply are not whole numbers"),
    ({"mmc_daily_limit": 100, "mmc_calls_today": 2.5}, "the usage figures of the reply are not whole numbers"),
    ({"mmc_daily_limit": float("inf"), "mmc_calls_today": 3}, "the usage figures of the reply are not whole numbers"),
    ({"mmc_daily_limit": {"day": 100}}, "the usage figures of the reply are not whole numbers"),
    ({"mmc_calls_today": False}, "the usage figures of the reply are not whole numbers"),
    ({"mmc_request_id": {"id": 42}}, "'mmc_request_id' of the reply is not a single value"),
    ({"mmc_request_id": ["r-1"]}, "'mmc_request_id' of the reply is not a single value"),
]


@pytest.mark.parametrize("keys, refused", WRONG_REPLY_KEYS)
def test_a_reply_value_the_output_cannot_hold_is_not_taken_over(keys, refused):
    out, _ = _run([(10, 10, 50, 30)], {"results": [attributes(make="VW")], "mmc_request_id": "r-1", **keys})
    assert out["mmc_error"] == "TypeError: " + refused
    assert "limit" not in out["mmc_error"] and "quota" not in out["mmc_error"]  # not a used-up quota
    assert [k for k in out if k.startswith("mmc_")] == ["mmc_error"]
    assert out["results"][0]["mmc_make"] == "VW"

"""Replies of both vehicle-attribute back ends with values of the wrong types, through the one-call
recognition: a value that a result row cannot hold is not taken over, and the failure is the
output's mmc_error, as for any bad reply."""

import json

import numpy as np
import pytest

from support.cloud_service import ENDPOINT_PATH
from support.http_double import Reply
from vantrel_anpr import vantrel_anpr_from_cv2

BOXES = [(10, 10, 50, 30), (60, 10, 90, 30), (100, 10, 150, 30)]


class Detector:
    def detector(self, image):
        return [{"bbox": list(box), "score": 0.9} for box in BOXES]


class Reader:
    """Reads P1, P2, ... with confidence 90."""

    def __init__(self):
        self.count = 0

    def predict(self, image):
        self.count += 1
        return (f"P{self.count}", 90)


def recognise(client):
    return vantrel_anpr_from_cv2(Detector(), Reader(), np.zeros((100, 200, 3), np.uint8), client)


READER_ROWS = [{"ocr": f"P{i + 1}", "ocr_conf": 90, "ltrb": list(box), "ltrb_conf": 90} for i, box in enumerate(BOXES)]

CLOUD_REPLIES = [
    ({"results": [{"ocr": 12345}, {"ocr": None}, {"ltrb": "nonsense"}]},
     "TypeError: record 0 of the reply: 'ocr' is not a text"),
    ({"results": [{"mmc_make": "VW"}, {"mmc_make": {"name": "VW"}, "mmc_color": 5}], "mmc_request_id": "r-2"},
     "TypeError: record 1 of the reply: 'mmc_make' is not a text or null"),
    ({"results": [{"mmc_make": "VW"}], "mmc_daily_limit": "500", "mmc_calls_today": 3},
     "TypeError: the usage figures of the reply are not whole numbers"),
]


@pytest.mark.parametrize("reply, error", CLOUD_REPLIES)
def test_cloud_reply_values_the_rows_cannot_hold(mmc, cloud, reply, error):
    cloud.answer(Reply.json(reply))
    out = recognise(mmc._create_mmc_trusted("user-1", "sig"))
    assert len(cloud.received("POST", ENDPOINT_PATH)) == 1
    assert out["mmc_error"] == error
    assert [k for k in out if k.startswith("mmc_")] == ["mmc_error"]
    kept = [{k: v for k, v in row.items() if not k.startswith("mmc_")} for row in out["results"]]
    assert kept == READER_ROWS
    assert all(isinstance(v, (str, type(None))) for row in out["results"] for k, v in row.items()
               if k.startswith("mmc_") and not k.endswith("_conf"))


# Cloud replies of shapes the design allows, and the output keys they give.
CLOUD_VALUES = {
    "id a number": ({"mmc_request_id": 12345}, {"mmc_request_id": 12345}),
    "no daily limit": ({"mmc_daily_limit": None, "mmc_calls_today": 17, "mmc_request_id": "r-1"},
                       {"mmc_daily_limit": None, "mmc_calls_today": 17, "mmc_request_id": "r-1"}),
    "whole figures as floats": ({"mmc_daily_limit": 1000.0, "mmc_calls_today": 5.0},
                                {"mmc_daily_limit": 1000, "mmc_calls_today": 5}),
}


@pytest.mark.parametrize("keys, taken", CLOUD_VALUES.values(), ids=CLOUD_VALUES.keys())
def test_cloud_reply_values_the_design_allows_are_taken(mmc, cloud, keys, taken):
    cloud.answer(Reply.json({"results": [{"mmc_make": "VW"}] * 3, **keys}))
    out = recognise(mmc._create_mmc_trusted("user-1", "sig"))
    assert {k: (type(v), v) for k, v in out.items() if k.startswith("mmc_")} == {
        k: (type(v), v) for k, v in taken.items()}
    assert [row["mmc_make"] for row in out["results"]] == ["VW"] * 3


def test_on_device_replies_of_the_wrong_types_become_texts_and_numbers(local, fake_llama):
    contents = [
        json.dumps({"make": {"name": "VW"}, "color": 5, "plate": 12345, "make_conf": "high", "plate_conf": [1]}),
        json.dumps({"ocr": 12345, "ltrb": "nonsense", "make": None, "type": ["van"], "color_conf": True}),
    ]
    fake_llama.replies([{"content": c} for c in contents])
    with local.vt_anpr_mmc_local(**fake_llama.kwargs()) as client:
        out = recognise(client)
    assert "mmc_error" not in out
    for row, reader_row in zip(out["results"], READER_ROWS):
        assert {k: row[k] for k in reader_row} == reader_row
        for key, value in row.items():
            if key.startswith("mmc_"):
                kind = (int, float) if key.endswith("_conf") else str
                assert isinstance(value, kind) and not isinstance(value, bool), (key, value)
    assert out["results"][0]["mmc_make"] == "{'name': 'VW'}" and out["results"][0]["mmc_plate"] == "12345"

"""Reply records: _build_response, _error_response and the schema module."""

import re

import pytest

from core_doubles import plate
from vantrel_anpr.server import models_schema as schema

MMC_PLATE_FIELDS = [f"mmc_{name}{suffix}" for name in ("make", "model", "color", "type", "plate", "plate_nation",
                                                        "vehicle_side") for suffix in ("", "_conf")]
TIMESTAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?"


def result(**changes):
    base = {"detection_id": 3, "results": [plate("AB1", 97, (1, 2, 30, 40), 88)], "processing_sec": 0.1234567,
            "detector_sec": 0.12, "ocr_sec": 0, "watchlist_hits": [{"alert_id": 1}], "image_paths": {"full": "x"}}
    base.update(changes)
    return base


def test_success_reply_without_vehicle_attributes(app):
    reply = app._build_response(result())
    assert isinstance(reply, app.ANPRResponse) and reply.success is True
    assert re.fullmatch(TIMESTAMP, reply.timestamp)
    assert (reply.processing_sec, reply.detector_sec, reply.ocr_sec) == (0.123, 0.12, 0)
    assert type(reply.ocr_sec) is int
    single = reply.model_dump(exclude_none=True)
    assert list(single) == ["success", "detection_id", "timestamp", "results", "processing_sec", "detector_sec",
                            "ocr_sec"]
    assert single["results"] == [{"plate_text": "AB1", "confidence": 97, "bbox": [1, 2, 30, 40],
                                  "detection_confidence": 88}]
    full = reply.model_dump()
    assert list(full["results"][0])[4:] == MMC_PLATE_FIELDS and full["results"][0]["mmc_make"] is None
    assert full["error"] is None and full["mmc_error"] is None


def test_vehicle_attributes_travel_unrounded(app):
    attributes = {"mmc_make": "Audi", "mmc_make_conf": 0.91234, "mmc_extra": "dropped"}
    reply = app._build_response(result(results=[plate("AB1", 97.5, **attributes)], mmc_model_sec=1.23456,
                                       mmc_calls_today=4, mmc_daily_limit=10, mmc_request_id="r",
                                       mmc_error="MMC: quota", mmc_request_sec=0.5))
    single = reply.model_dump(exclude_none=True)
    assert single["results"][0]["mmc_make_conf"] == 0.91234 and single["results"][0]["confidence"] == 97.5
    assert "mmc_extra" not in single["results"][0]
    assert [single[k] for k in ("mmc_model_sec", "mmc_request_sec", "mmc_daily_limit", "mmc_calls_today",
                                "mmc_request_id", "mmc_error")] == [1.23456, 0.5, 10, 4, "r", "MMC: quota"]
    assert single["success"] is True


@pytest.mark.parametrize("value, rounded", [(1.23456, 1.235), (0.0004, 0.0), (2, 2), (0.0005, 0.001), (0.0015, 0.002)])
def test_time_rounding(app, value, rounded):
    reply = app._build_response(result(processing_sec=value))
    assert reply.processing_sec == rounded and type(reply.processing_sec) is type(rounded)


def test_empty_results_and_no_detection_id(app):
    r = result(results=[])
    del r["detection_id"]
    reply = app._build_response(result=r)
    assert reply.results == [] and reply.detection_id is None
    assert "detection_id" not in reply.model_dump(exclude_none=True)


@pytest.mark.parametrize("missing", ["results", "processing_sec", "ocr_sec"])
def test_missing_result_keys_name_the_key(app, missing):
    r = result()
    del r[missing]
    with pytest.raises(KeyError, match=missing):
        app._build_response(r)


@pytest.mark.parametrize("missing", ["ocr", "ocr_conf", "ltrb", "ltrb_conf"])
def test_missing_plate_keys_name_the_key(app, missing):
    entry = plate("A")
    del entry[missing]
    with pytest.raises(KeyError, match=missing):
        app._build_response(result(results=[entry]))


def test_error_reply(app):
    reply = app._error_response(error="Cannot decode image data")
    single = reply.model_dump(exclude_none=True)
    assert single.pop("timestamp")
    assert single == {"success": False, "results": [], "processing_sec": 0, "detector_sec": 0, "ocr_sec": 0,
                      "error": "Cannot decode image data"}


def test_records_check_their_fields():
    with pytest.raises(schema.ValidationError) as refused:
        schema.WatchlistItem(label=3, colour="red")
    assert [(e["type"], e["loc"]) for e in refused.value.errors()] == [
        ("extra_forbidden", ("colour",)), ("missing", ("plate",)), ("string_type", ("label",))]
    assert schema.WatchlistItem(plate="AB1").model_dump() == {"plate": "AB1", "label": ""}
    request = schema.Base64ImageRequest.model_validate({"image": "aGk=", "region": None})
    assert (request.image, request.region) == ("aGk=", None)
    with pytest.raises(schema.ValidationError) as refused:
        schema.Base64ImageRequest.model_validate(["not", "an", "object"])
    assert refused.value.errors()[0]["type"] == "dict_type"
    with pytest.raises(schema.ValidationError) as refused:
        schema.ANPRResponse(success=True, timestamp="t", results=[{"plate_text": 5}])
    assert ("string_type", ("results", 0, "plate_text")) in [(e["type"], e["loc"]) for e in refused.value.errors()]


def test_nested_dicts_become_records_and_defaults_are_not_shared():
    one = schema.ANPRResponse(success=True, timestamp="t",
                              results=[{"plate_text": "A", "confidence": 1, "bbox": [], "detection_confidence": 2}])
    assert isinstance(one.results[0], schema.DetectionResult)
    two, three = schema.BatchANPRResponse(), schema.BatchANPRResponse()
    two.results.append(1)
    assert three.results == []

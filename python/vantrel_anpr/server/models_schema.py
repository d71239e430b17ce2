"""Request and reply records of the recognition server's HTTP API.

Each record is built by keyword, keeps its fields in declaration order and checks their types
(values are kept as given: an integer stays an integer). ``model_dump()`` gives a dict of every
field; ``model_dump(exclude_none=True)`` leaves out null fields at every level, nested records
and records inside lists included. ``model_validate(data)`` builds a record from a decoded JSON
object and raises ``ValidationError``, whose ``errors()`` lists each problem as
``{"type", "loc", "msg", "input"}``.
"""

from __future__ import annotations

import copy
from typing import Any, ClassVar

__all__ = [
    "ValidationError",
    "Record",
    "DetectionResult",
    "ANPRResponse",
    "Base64ImageRequest",
    "WatchlistItem",
    "HealthResponse",
    "ServerStats",
    "RegionsResponse",
    "BatchANPRResponse",
]

_REQUIRED = object()


class ValidationError(ValueError):
    """Values that a record refuses; ``errors()`` lists them."""

    def __init__(self, record: str, errors: list[dict]):
        self._errors = errors
        lines = [f"{len(errors)} validation error{'s' if len(errors) != 1 else ''} for {record}"]
        for error in errors:
            lines.append(".".join(str(part) for part in error["loc"]))
            lines.append(f"  {error['msg']}")
        super().__init__("\n".join(lines))

    def errors(self) -> list[dict]:
        return [dict(error) for error in self._errors]


class _Kind:
    """One field type: its check and the error it reports."""

    def __init__(self, name: str, accepts, error_type: str, message: str):
        self.name, self.accepts, self.error_type, self.message = name, accepts, error_type, message


def _is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


STR = _Kind("str", lambda v: isinstance(v, str), "string_type", "Input should be a valid string")
INT = _Kind("int", _is_int, "int_type", "Input should be a valid integer")
NUMBER = _Kind("float", _is_number, "float_type", "Input should be a valid number")
BOOL = _Kind("bool", lambda v: isinstance(v, bool), "bool_type", "Input should be a valid boolean")
LIST = _Kind("list", lambda v: isinstance(v, (list, tuple)), "list_type", "Input should be a valid list")
DICT = _Kind("dict", lambda v: isinstance(v, dict), "dict_type", "Input should be a valid dictionary")
# An id as a service gives it: a text or any other single value (a number, a boolean).
SINGLE = _Kind("str", lambda v: isinstance(v, (str, int, float)), "string_type",
               "Input should be a valid string or number")


class Field:
    """A record field: its kind (or a record class, or a list of a record class), whether null is
    allowed, and its default (``_REQUIRED`` when it must be given)."""

    def __init__(self, kind, *, optional: bool = False, default: Any = _REQUIRED, items=None):
        self.kind, self.optional, self.default, self.items = kind, optional, default, items


class Record:
    """Base of the records: subclasses list their fields in ``FIELDS`` (name -> Field)."""

    FIELDS: ClassVar[dict[str, Field]] = {}

    def __init__(self, **values: Any):
        errors: list[dict] = []
        for name in values:
            if name not in self.FIELDS:
                errors.append(_error("extra_forbidden", (name,), "Extra inputs are not permitted", values[name]))
        for name, field in self.FIELDS.items():
            if name in values:
                value = _convert(field, values[name], (name,), errors)
            elif field.default is _REQUIRED:
                errors.append(_error("missing", (name,), "Field required", values))
                continue
            else:
                value = copy.copy(field.default)
            object.__setattr__(self, name, value)
        if errors:
            raise ValidationError(type(self).__name__, errors)

    @classmethod
    def model_validate(cls, data: Any) -> "Record":
        if isinstance(data, cls):
            return data
        if not isinstance(data, dict):
            raise ValidationError(cls.__name__, [_error(DICT.error_type, (), DICT.message, data)])
        return cls(**{str(key): value for key, value in data.items()})

    def model_dump(self, *, exclude_none: bool = False) -> dict:
        out = {}
        for name in self.FIELDS:
            value = _dump(getattr(self, name), exclude_none)
            if value is None and exclude_none:
                continue
            out[name] = value
        return out

    def __eq__(self, other: object) -> bool:
        return type(other) is type(self) and self.model_dump() == other.model_dump()

    def __repr__(self) -> str:
        inner = ", ".join(f"{name}={getattr(self, name)!r}" for name in self.FIELDS)
        return f"{type(self).__name__}({inner})"


def _error(kind: str, loc: tuple, msg: str, value: Any) -> dict:
    return {"type": kind, "loc": loc, "msg": msg, "input": value}


def _convert(field: Field, value: Any, loc: tuple, errors: list[dict]) -> Any:
    if value is None:
        if not field.optional:
            kind = field.kind if isinstance(field.kind, _Kind) else DICT
            errors.append(_error(kind.error_type, loc, kind.message, value))
        return value
    if isinstance(field.kind, type) and issubclass(field.kind, Record):
        return _nested(field.kind, value, loc, errors)
    if not field.kind.accepts(value):
        errors.append(_error(field.kind.error_type, loc, field.kind.message, value))
        return value
    if field.items is not None:
        return [_nested(field.items, item, loc + (i,), errors) for i, item in enumerate(value)]
    return value


def _nested(record: type[Record], value: Any, loc: tuple, errors: list[dict]) -> Any:
    try:
        return record.model_validate(value)
    except ValidationError as error:
        for inner in error.errors():
            errors.append({**inner, "loc": loc + tuple(inner["loc"])})
        return value


def _dump(value: Any, exclude_none: bool) -> Any:
    if isinstance(value, Record):
        return value.model_dump(exclude_none=exclude_none)
    if isinstance(value, (list, tuple)):
        return [_dump(item, exclude_none) for item in value]
    if isinstance(value, dict):
        return {key: _dump(item, exclude_none) for key, item in value.items() if not (exclude_none and item is None)}
    return value


_MMC_ATTRIBUTES = ("make", "model", "color", "type", "plate", "plate_nation", "vehicle_side")


class DetectionResult(Record):
    """One plate of a recognition reply."""

    FIELDS = {
        "plate_text": Field(STR),
        "confidence": Field(NUMBER),
        "bbox": Field(LIST),
        "detection_confidence": Field(NUMBER),
        **{
            f"mmc_{name}{suffix}": Field(kind, optional=True, default=None)
            for name in _MMC_ATTRIBUTES
            for suffix, kind in (("", STR), ("_conf", NUMBER))
        },
    }


class ANPRResponse(Record):
    """The reply of a single-image recognition."""

    FIELDS = {
        "success": Field(BOOL),
        "detection_id": Field(INT, optional=True, default=None),
        "timestamp": Field(STR),
        "results": Field(LIST, default=[], items=DetectionResult),
        "processing_sec": Field(NUMBER, default=0),
        "detector_sec": Field(NUMBER, default=0),
        "ocr_sec": Field(NUMBER, default=0),
        "mmc_model_sec": Field(NUMBER, optional=True, default=None),
        "mmc_request_sec": Field(NUMBER, optional=True, default=None),
        "mmc_daily_limit": Field(INT, optional=True, default=None),
        "mmc_calls_today": Field(INT, optional=True, default=None),
        "mmc_request_id": Field(SINGLE, optional=True, default=None),
        "mmc_error": Field(STR, optional=True, default=None),
        "error": Field(STR, optional=True, default=None),
    }


class Base64ImageRequest(Record):
    """Body of the base64 recognition routes: the encoded image and an optional region."""

    FIELDS = {
        "image": Field(STR),
        "region": Field(STR, optional=True, default=None),
    }


class WatchlistItem(Record):
    """Body of a new watch-list entry."""

    FIELDS = {
        "plate": Field(STR),
        "label": Field(STR, default=""),
    }


class HealthResponse(Record):
    """The essentials of the health reply."""

    FIELDS = {
        "status": Field(STR),
        "version": Field(STR),
        "models_loaded": Field(BOOL),
        "uptime": Field(NUMBER),
        "region": Field(STR, optional=True, default=None),
        "requests_served": Field(INT, default=0),
        "errors": Field(INT, default=0),
    }


class ServerStats(Record):
    """The statistics reply."""

    FIELDS = {
        "total_detections": Field(INT, default=0),
        "successful_detections": Field(INT, default=0),
        "failed_detections": Field(INT, default=0),
        "total_plates_found": Field(INT, default=0),
        "avg_processing_sec": Field(NUMBER, default=0),
        "uptime": Field(NUMBER, default=0),
        "requests_served": Field(INT, default=0),
    }


class RegionsResponse(Record):
    """The regions reply."""

    FIELDS = {
        "internal_groups": Field(LIST, default=[]),
        "model_regions": Field(LIST, default=[]),
        "country_codes": Field(DICT, default={}),
    }


class BatchANPRResponse(Record):
    """The batch recognition reply."""

    FIELDS = {
        "total_images": Field(INT, default=0),
        "total_plates": Field(INT, default=0),
        "results": Field(LIST, default=[]),
    }

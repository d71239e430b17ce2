"""The recognition server's MCP server, served at ``/mcp`` through the MCP kit's streamable-HTTP
session manager (the ``mcp`` extra of the package).

``MCP_AVAILABLE`` is true: the server offers its MCP endpoint whenever this module is present.
``create_mcp_server()`` returns the kit's low-level server with the tools of ``TOOLS``; without the
kit it raises ImportError, and the server logs why the endpoint was skipped. Each tool calls the
same server code as the HTTP route it mirrors.
"""

from __future__ import annotations

import asyncio
import base64
import binascii
import json
import math
import re
from datetime import datetime, timedelta
from typing import Any, Awaitable, Callable

try:
    import mcp.types as types
    from mcp.server.lowlevel import Server
except ImportError as error:  # the optional kit is not installed
    _KIT_MISSING: ImportError | None = error
else:
    _KIT_MISSING = None

MCP_AVAILABLE = True


def _server_app():
    from vantrel_anpr import vantrel_anpr_server_app

    return vantrel_anpr_server_app


# The tools' blocking work (history queries, URL fetches) runs on a worker pool of the server's
# own: Python shuts its default thread pool down when the main script ends, while serve() on
# another thread goes on serving. Sized as that default pool is, by default.
_blocking_pool = None


def _off_loop(fn: Callable[..., Any], *args: Any, **kwargs: Any) -> Awaitable[Any]:
    """fn(*args, **kwargs) on the blocking pool as the tool call's work, awaitable on the running
    loop: a stopping server answers a call whose work never began, and cuts its transfers."""
    global _blocking_pool
    if _blocking_pool is None or _blocking_pool._shutdown:
        _blocking_pool = _server_app().WorkerPool()
    return asyncio.wrap_future(_blocking_pool._submit_for_request(fn, *args, **kwargs))


async def _server_health(arguments: dict[str, Any]) -> Any:
    return _server_app()._health_reply(bool(arguments.get("detailed", False)))


async def _recognize(image: bytes, arguments: dict[str, Any]) -> Any:
    app = _server_app()
    region = arguments.get("region")
    if region is not None and not isinstance(region, str):
        raise ValueError("region must be a text")
    use_mmc = 1 if arguments.get("use_mmc") else 0
    result = await asyncio.wrap_future(app._submit_recognition(image, "mcp", region, use_mmc))
    reply = app._build_response(result)
    return reply.model_dump(exclude_none=True) if hasattr(reply, "model_dump") else reply


async def _recognize_image(arguments: dict[str, Any]) -> Any:
    text = arguments.get("image_base64")
    if not isinstance(text, str) or not text:
        raise ValueError("image_base64 must be a non-empty base64 text")
    try:
        image = base64.b64decode(text)
    except (binascii.Error, ValueError) as error:
        raise ValueError(f"image_base64 is not valid base64: {error}") from None
    return await _recognize(image, arguments)


async def _recognize_image_url(arguments: dict[str, Any]) -> Any:
    url = arguments.get("url")
    if not isinstance(url, str) or not url:
        raise ValueError("url must be a non-empty text")
    # Fetched as POST /api/anpr/url fetches: through the address guard, off this loop.
    image = await _off_loop(_server_app()._fetch_url_image, url)
    return await _recognize(image, arguments)


def _text(arguments: dict[str, Any], name: str, default: str | None = "") -> str | None:
    value = arguments.get(name, default)
    if value is not None and not isinstance(value, str):
        raise ValueError(f"{name} must be a text")
    return value


# The whole numbers the server's records take (64-bit, as over HTTP).
_INT64_MIN, _INT64_MAX = -(2**63), 2**63 - 1


def _integer(arguments: dict[str, Any], name: str, default: int) -> int:
    value = arguments.get(name, default)
    if isinstance(value, bool) or not isinstance(value, int):
        raise ValueError(f"{name} must be a whole number")
    if not _INT64_MIN <= value <= _INT64_MAX:
        raise ValueError(f"{name} must be a whole number from {_INT64_MIN} to {_INT64_MAX}")
    return value


async def _search_history(arguments: dict[str, Any]) -> Any:
    filters = {name: _text(arguments, name) for name in _SEARCH_TEXTS}
    filters.update(date_from=_text(arguments, "date_from", None), date_to=_text(arguments, "date_to", None))
    confidence = arguments.get("min_confidence", 0)
    if isinstance(confidence, bool) or not isinstance(confidence, (int, float)):
        raise ValueError("min_confidence must be a number")
    if isinstance(confidence, int):
        try:
            confidence = float(confidence)
        except OverflowError:  # beyond the floats: infinite, as GET /api/history/search reads such a number
            confidence = math.inf if confidence > 0 else -math.inf
    rows = await _off_loop(_server_app()._history_search, min_confidence=confidence,
                           limit=_integer(arguments, "limit", 20), offset=_integer(arguments, "offset", 0),
                           **filters)
    return {"detections": rows}


async def _statistics(arguments: dict[str, Any]) -> Any:
    app = _server_app()
    period = _integer(arguments, "period_hours", 24)
    try:
        datetime.now() - timedelta(hours=period)
    except OverflowError:  # the chart starts that many hours back, within the calendar's years
        raise ValueError("period_hours would start the chart outside the years 1 to 9999") from None
    totals = await _off_loop(app._stats)
    chart = await _off_loop(app._stats_chart, period)
    return {**totals, **chart}


async def _watchlist(arguments: dict[str, Any]) -> Any:
    return {"entries": await _off_loop(_server_app()._watchlist_list)}


async def _watchlist_add(arguments: dict[str, Any]) -> Any:
    plate = _text(arguments, "plate", None)
    if plate is None:
        raise ValueError("plate is required")
    return await _off_loop(_server_app()._watchlist_add, plate, _text(arguments, "label"))


async def _watchlist_remove(arguments: dict[str, Any]) -> Any:
    if "watchlist_id" not in arguments:
        raise ValueError("watchlist_id is required")
    return await _off_loop(_server_app()._watchlist_remove, _integer(arguments, "watchlist_id", 0))


async def _recent_alerts(arguments: dict[str, Any]) -> Any:
    return {"alerts": await _off_loop(_server_app()._alerts_list, _integer(arguments, "limit", 20))}


_SEARCH_TEXTS = ("q", "mmc_make", "mmc_model", "mmc_color", "mmc_type", "mmc_nation", "mmc_side")

_RECOGNITION_OPTIONS = {
    "region": {"type": "string", "description": "region or country of the plates (optional)"},
    "use_mmc": {"type": "boolean", "description": "add vehicle attributes (make, model, colour, ...)"},
}


def _texts(*names: str, description: str) -> dict[str, Any]:
    return {name: {"type": "string", "description": description.format(name=name)} for name in names}


_Handler = Callable[[dict[str, Any]], Awaitable[Any]]

# name -> (description, JSON schema of the arguments, handler)
TOOLS: dict[str, tuple[str, dict[str, Any], _Handler]] = {
    "server_health": (
        "Health of the recognition server: identity, version, whether the models are loaded, uptime, "
        "counters, worker threads and vehicle-attribute quota (the GET /api/health reply).",
        {
            "type": "object",
            "properties": {"detailed": {"type": "boolean", "description": "add the health monitor's own check"}},
        },
        _server_health,
    ),
    "recognize_image": (
        "Recognise the licence plates in an image given as base64 text (JPEG or PNG); returns the plates "
        "with their text, confidence and box, as POST /api/anpr/base64 does.",
        {
            "type": "object",
            "properties": {
                "image_base64": {"type": "string", "description": "the encoded image file, base64"},
                **_RECOGNITION_OPTIONS,
            },
            "required": ["image_base64"],
        },
        _recognize_image,
    ),
    "recognize_image_url": (
        "Recognise the licence plates in an image fetched from a public http(s) address (private and "
        "internal addresses are refused), as POST /api/anpr/url does.",
        {
            "type": "object",
            "properties": {"url": {"type": "string", "description": "address of the image"}, **_RECOGNITION_OPTIONS},
            "required": ["url"],
        },
        _recognize_image_url,
    ),
    "search_history": (
        "Search the recognition history, newest first: plate text (part of it, any letter case), dates, "
        "minimum plate confidence and vehicle attributes; as GET /api/history/search.",
        {
            "type": "object",
            "properties": {
                "q": {"type": "string", "description": "plate text or part of it"},
                "date_from": {"type": "string", "description": "earliest local time, ISO 8601 (YYYY-MM-DD...)"},
                "date_to": {"type": "string", "description": "latest local time, ISO 8601; a bare date includes that day"},
                "min_confidence": {"type": "number", "description": "minimum plate-text confidence, 0 to 100"},
                **_texts("mmc_make", "mmc_model", "mmc_color", "mmc_type", "mmc_nation", "mmc_side",
                         description="vehicle attribute filter ({name})"),
                "limit": {"type": "integer", "description": "detections to return (1 to 1000, default 20)"},
                "offset": {"type": "integer", "description": "detections to skip"},
            },
        },
        _search_history,
    ),
    "get_statistics": (
        "Recognition statistics: totals, success rate, uptime, detections per hour and the most seen "
        "plates (GET /api/stats and GET /api/stats/chart).",
        {
            "type": "object",
            "properties": {"period_hours": {"type": "integer", "description": "hours of the hourly chart (default 24)"}},
        },
        _statistics,
    ),
    "list_watchlist": (
        "The watch list: the plates that raise an alert when recognised, newest first.",
        {"type": "object", "properties": {}},
        _watchlist,
    ),
    "add_to_watchlist": (
        "Add a plate to the watch list (stored upper-case; blanks and hyphens are ignored when matching).",
        {
            "type": "object",
            "properties": {
                "plate": {"type": "string", "description": "the plate text"},
                "label": {"type": "string", "description": "why it is watched (optional)"},
            },
            "required": ["plate"],
        },
        _watchlist_add,
    ),
    "remove_from_watchlist": (
        "Remove a watch-list entry by its id (alerts it raised stay).",
        {
            "type": "object",
            "properties": {"watchlist_id": {"type": "integer", "description": "the entry's id"}},
            "required": ["watchlist_id"],
        },
        _watchlist_remove,
    ),
    "recent_alerts": (
        "The latest watch-list alerts, newest first, with the vehicle of the matching plate when known.",
        {
            "type": "object",
            "properties": {"limit": {"type": "integer", "description": "alerts to return (1 to 500, default 20)"}},
        },
        _recent_alerts,
    ),
}


_SURROGATE = re.compile("[\ud800-\udfff]")
# A lone surrogate's escape as the server's JSON writer writes it: a backslash that no other
# backslash escapes, then u and d800 to dfff.
_SURROGATE_ESCAPE = re.compile(r"(?<!\\)(?:\\\\)*\\ud[89a-f]")


def _without_surrogates(value: Any) -> Any:
    """The value with each lone surrogate (texts of an older database) as U+FFFD: MCP clients read
    replies with a JSON parser that refuses a lone surrogate's escape, so that one would make the
    whole reply unreadable."""
    if isinstance(value, str):
        return _SURROGATE.sub("\ufffd", value)
    if isinstance(value, dict):
        return {_without_surrogates(key): _without_surrogates(item) for key, item in value.items()}
    if isinstance(value, list):
        return [_without_surrogates(item) for item in value]
    return value


def _reply_text(result: Any) -> tuple[str, Any]:
    """The result's JSON text, written by the server's JSON writer as every reply of the server
    (strict JSON: NaN and the infinities as null), and the result as that text gives it."""
    write = _server_app()._reply_json
    text = write(result)
    if _SURROGATE_ESCAPE.search(text):
        text = write(_without_surrogates(result))
    return text, json.loads(text)


def _text_result(text: str, *, is_error: bool, structured: Any = None):
    content = [types.TextContent(type="text", text=text)]
    if structured is not None and isinstance(structured, dict):
        return types.CallToolResult(content=content, structured_content=structured, is_error=is_error)
    return types.CallToolResult(content=content, is_error=is_error)


def create_mcp_server():
    """The MCP server with the tools of ``TOOLS``."""
    if _KIT_MISSING is not None:
        raise ImportError(f"the MCP kit is not installed (pip install 'vantrel-anpr[mcp]'): {_KIT_MISSING}")

    async def list_tools(ctx, params):
        return types.ListToolsResult(
            tools=[
                types.Tool(name=name, description=description, input_schema=schema)
                for name, (description, schema, _) in TOOLS.items()
            ]
        )

    async def call_tool(ctx, params):
        entry = TOOLS.get(params.name)
        if entry is None:
            return _text_result(f"Unknown tool: {params.name}", is_error=True)
        try:
            result = await entry[2](dict(params.arguments or {}))
        except Exception as error:  # a failed tool call is reported to the client, not raised
            detail = getattr(error, "detail", None)
            status = getattr(error, "status_code", None)
            text = f"{status}: {detail}" if status is not None and detail is not None else str(error)
            return _text_result(text or type(error).__name__, is_error=True)
        text, result = _reply_text(result)
        return _text_result(text, is_error=False, structured=result)

    from vantrel_anpr import _version

    return Server("vantrel-anpr", version=_version.__version__, on_list_tools=list_tools, on_call_tool=call_tool)

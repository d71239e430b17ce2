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


async def _server_health(arguments: dict[str, Any]) -> Any:
    return _server_app()._health_reply(bool(arguments.get("detailed", False)))


async def _recognize_image(arguments: dict[str, Any]) -> Any:
    app = _server_app()
    text = arguments.get("image_base64")
    if not isinstance(text, str) or not text:
        raise ValueError("image_base64 must be a non-empty base64 text")
    try:
        image = base64.b64decode(text)
    except (binascii.Error, ValueError) as error:
        raise ValueError(f"image_base64 is not valid base64: {error}") from None
    region = arguments.get("region")
    use_mmc = 1 if arguments.get("use_mmc") else 0
    future = app.executor.submit(app.process_image, image, "mcp", region, use_mmc)
    result = await asyncio.wrap_future(future)
    reply = app._build_response(result)
    return reply.model_dump(exclude_none=True) if hasattr(reply, "model_dump") else reply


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
                "region": {"type": "string", "description": "region or country of the plates (optional)"},
                "use_mmc": {"type": "boolean", "description": "add vehicle attributes (make, model, colour, ...)"},
            },
            "required": ["image_base64"],
        },
        _recognize_image,
    ),
}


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
        return _text_result(json.dumps(result, ensure_ascii=False), is_error=False, structured=result)

    from vantrel_anpr import _version

    return Server("vantrel-anpr", version=_version.__version__, on_list_tools=list_tools, on_call_tool=call_tool)

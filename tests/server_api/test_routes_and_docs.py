"""The route table: the API document, the documentation pages, routing edges."""

import pytest

EXPECTED_ROUTES = [
    ("GET", "/", None), ("GET", "/api/images/{filename}", "Images"), ("GET", "/api/health", "Health"),
    ("GET", "/api/regions", "Info"), ("GET", "/api/region", "Info"), ("PUT", "/api/region", "Info"),
    ("PUT", "/api/models", "Info"), ("POST", "/api/anpr", "Detection"), ("POST", "/api/anpr/base64", "Detection"),
    ("POST", "/api/anpr/binary", "Detection"), ("POST", "/api/anpr/url", "Detection"),
    ("POST", "/api/anpr/batch", "Detection"), ("POST", "/api/anpr/mmc", "Detection + MMC"),
    ("POST", "/api/anpr/mmc/base64", "Detection + MMC"), ("POST", "/api/anpr/mmc/binary", "Detection + MMC"),
    ("POST", "/api/anpr/mmc/url", "Detection + MMC"), ("POST", "/api/anpr/mmc/batch", "Detection + MMC"),
    ("GET", "/api/stats", "Stats"), ("GET", "/api/stats/chart", "Stats"), ("GET", "/api/history", "Stats"),
    ("GET", "/api/history/search", "Stats"), ("GET", "/api/history/export/{fmt}", "Stats"),
    ("GET", "/api/history/{detection_id}", "Stats"), ("DELETE", "/api/history/{detection_id}", "Stats"),
    ("POST", "/api/history/batch-delete", "Stats"), ("GET", "/api/watchlist", "Watchlist"),
    ("POST", "/api/watchlist", "Watchlist"), ("DELETE", "/api/watchlist/{watchlist_id}", "Watchlist"),
    ("GET", "/api/alerts", "Watchlist"), ("GET", "/api/alerts/count", "Watchlist"),
    ("POST", "/api/alerts/read", "Watchlist"), ("GET", "/api/mmc/status", "MMC"), ("PUT", "/api/mmc/backend", "MMC"),
    ("GET", "/api/logs", "System"), ("GET", "/api/events", "System"), ("GET", "/api/threads", "System"),
    ("PUT", "/api/threads", "System"), ("GET", "/api/health/check", "Health"), ("GET", "/api/config", "System"),
]


def operations(document):
    return [(method.upper(), path, op) for path, item in document["paths"].items() for method, op in item.items()]


def test_document_lists_the_39_routes_with_their_tags(client):
    document = client.get("/openapi.json").json()
    assert document["info"] == {
        "title": "Vantrel ANPR Server",
        "description": "License Plate Detection and Recognition API with REST, MCP, and Web Dashboard interfaces.",
        "version": "1.0.0",
    }
    listed = sorted((method, path, (op.get("tags") or [None])[0]) for method, path, op in operations(document))
    assert listed == sorted(EXPECTED_ROUTES)
    assert client.app.routes == [(method, path) for method, path, _ in EXPECTED_ROUTES]


def parameters(document, method, path):
    op = document["paths"][path][method.lower()]
    return {p["name"]: (p["in"], p["required"], p["schema"]) for p in op.get("parameters", [])}


def test_document_types_the_inputs(client):
    document = client.get("/openapi.json", params={"pretty": "false"}).json()
    assert parameters(document, "GET", "/api/health") == {
        "detailed": ("query", False, {"type": "boolean", "default": False, "title": "Detailed"})}
    assert parameters(document, "PUT", "/api/threads")["count"] == ("query", True, {"type": "integer", "title": "Count"})
    assert parameters(document, "GET", "/api/history/{detection_id}")["detection_id"][:2] == ("path", True)
    search = parameters(document, "GET", "/api/history/search")
    assert list(search) == ["q", "date_from", "date_to", "min_confidence", "mmc_make", "mmc_model", "mmc_color",
                            "mmc_type", "mmc_nation", "mmc_side", "limit", "offset"]
    assert search["min_confidence"][2]["type"] == "number"
    assert search["date_from"][2]["anyOf"] == [{"type": "string"}, {"type": "null"}]
    schemas = document["components"]["schemas"]
    upload = document["paths"]["/api/anpr"]["post"]["requestBody"]["content"]["multipart/form-data"]["schema"]
    body = schemas[upload["$ref"].rsplit("/", 1)[1]]
    assert body["required"] == ["image"] and body["properties"]["image"]["format"] == "binary"
    batch = document["paths"]["/api/anpr/batch"]["post"]["requestBody"]["content"]["multipart/form-data"]["schema"]
    assert schemas[batch["$ref"].rsplit("/", 1)[1]]["properties"]["images"]["type"] == "array"
    base64 = document["paths"]["/api/anpr/base64"]["post"]["requestBody"]["content"]["application/json"]["schema"]
    assert base64 == {"$ref": "#/components/schemas/Base64ImageRequest"}
    assert schemas["Base64ImageRequest"]["required"] == ["image"]
    assert schemas["WatchlistItem"]["properties"]["label"]["default"] == ""
    reply = document["paths"]["/api/anpr"]["post"]["responses"]["200"]["content"]["application/json"]["schema"]
    assert reply == {"$ref": "#/components/schemas/ANPRResponse"}
    assert schemas["ANPRResponse"]["properties"]["results"]["items"] == {"$ref": "#/components/schemas/DetectionResult"}
    assert "text/html" in document["paths"]["/"]["get"]["responses"]["200"]["content"]


@pytest.mark.parametrize("method, path, status, detail, allow", [
    ("GET", "/api/nothing", 404, "Not Found", None),
    ("DELETE", "/api/health", 405, "Method Not Allowed", "GET"),
    ("PATCH", "/api/watchlist", 405, "Method Not Allowed", "GET, POST"),
    ("GET", "/api/images/a/b.jpg", 404, "Not Found", None),
    ("GET", "/api/history/batch-delete", 422, None, None),
])
def test_unknown_paths_and_methods(client, method, path, status, detail, allow):
    reply = client.request(method, path, params={"pretty": "false"})
    assert reply.status_code == status
    if detail:
        assert reply.json() == {"detail": detail}
    assert reply.headers.get("allow") == allow


def test_trailing_slash_redirects_to_the_route(client):
    reply = client.get("/api/health/", params={"pretty": "false"}, follow_redirects=False)
    assert reply.status_code == 307
    assert reply.headers["location"].endswith("/api/health?pretty=false")

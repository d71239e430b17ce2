"""`vt-anpr server health`, `server mmc` and `server region` against a recording stand-in server."""

import json

import pytest

from support.http_double import Reply
from support.ports import free_port

HEALTH = {"status": "ok", "version": "1.3.0", "sdk_version": "1.3.1", "detector_version": "v16",
          "ocr_version": "v15", "region": "korea", "threads": 4, "requests_served": 12, "errors": 1,
          "uptime": 42.3, "mmc_available": True, "health_check": {"healthy": True, "memory_mb": 411.6}}
FULL = ["Status:    ok", "Version:   1.3.0", "SDK:       1.3.1", "Detector:  v16", "OCR:       v15",
        "Region:    korea", "Threads:   4", "Requests:  12", "Errors:    1", "Uptime:    42s"]


@pytest.fixture(autouse=True)
def stand_in_daemon(daemon):
    return daemon


def server(run, api, *args):
    status, out, _, _ = run("server", *args, "--port", str(api.port))
    assert status == 0
    return out


def lines(*texts):
    return "".join(t + "\n" for t in texts)


def unreachable(api, text):
    return f"Error: Could not reach server at http://127.0.0.1:{api.port} ({text})\n"


@pytest.mark.parametrize("reply, out", [
    (HEALTH, lines(*FULL, "Healthy:   Yes", "Memory:    412 MB", "MMC:       Available")),
    (dict(HEALTH, health_check={"healthy": False, "memory_mb": 0}, mmc_available=False),
     lines(*FULL, "Healthy:   No", "MMC:       Unavailable")),
    ({k: v for k, v in HEALTH.items() if k != "health_check"}, lines(*FULL, "MMC:       Available")),
    ({"uptime": 100000}, lines("Status:    ?", "Version:   ?", "SDK:       ?", "Detector:  ?", "OCR:       ?",
                               "Region:    ?", "Threads:   ?", "Requests:  0", "Errors:    0", "Uptime:    27.8h",
                               "MMC:       Unavailable")),
])
def test_health(run, api, reply, out):
    api.routes["/api/health"] = Reply.json(reply)
    assert server(run, api, "health") == out
    (request,) = api.requests
    assert (request.method, request.path, request.query, request.body) == ("GET", "/api/health", "detailed=true", b"")


@pytest.mark.parametrize("reply, printed, error", [
    (Reply.json({"detail": "x"}, status=503), "", "HTTP 503: Service Unavailable"),
    (Reply(200, b"[]"), "", "reply is not a JSON object but list"),
    (Reply.json({"status": "ok", "uptime": "long"}),
     lines("Status:    ok", "Version:   ?", "SDK:       ?", "Detector:  ?", "OCR:       ?", "Region:    ?",
           "Threads:   ?", "Requests:  0", "Errors:    0"), "'uptime' is not a number but str"),
])
def test_health_failures_keep_what_was_printed(run, api, reply, printed, error):
    api.routes["/api/health"] = reply
    assert server(run, api, "health") == printed + unreachable(api, error)


def test_health_reply_that_is_not_json(run, api):
    api.routes["/api/health"] = Reply(200, b"<html>")
    out = server(run, api, "health")
    assert out.startswith(f"Error: Could not reach server at http://127.0.0.1:{api.port} (") and "HTTP" not in out


@pytest.mark.parametrize("command", ["health", "mmc", "region"])
def test_no_server(run, daemon, command):
    port = free_port()
    assert run("server", command, "--host", "127.0.0.1", "--port", str(port))[:2] == (
        0, f"Error: Could not reach server at http://127.0.0.1:{port} (Connection refused)\n")


@pytest.mark.parametrize("reply, out", [
    ({"available": True, "backend": "cloud", "mmc_calls_today": 12, "mmc_daily_limit": 100, "mmc_remaining": 88},
     lines("MMC:       Available", "Usage:     12/100 today (88 remaining)", "Detect:    vt-anpr server detect car.jpg --mmc")),
    ({"available": True, "backend": "local", "local_model": "qwen3-vl-2b"},
     lines("MMC:       Available", "Usage:     0/0 today (0 remaining)", "Detect:    vt-anpr server detect car.jpg --mmc")),
    ({"available": False, "mmc_calls_today": 100, "mmc_daily_limit": 100, "mmc_remaining": 0},
     lines("MMC:       Unavailable", "Usage:     100/100 today (0 remaining)",
           "Note:      MMC requires internet. Restart server when online.")),
])
def test_mmc(run, api, reply, out):
    api.routes["/api/mmc/status"] = Reply.json(reply)
    assert server(run, api, "mmc") == out
    assert api.paths() == ["/api/mmc/status"]


def test_mmc_error_status(run, api):
    api.routes["/api/mmc/status"] = Reply(404, b"{}")
    assert server(run, api, "mmc") == unreachable(api, "HTTP 404: Not Found")


GROUPS = ["univ", "euplus", "eu", "exussr", "asia", "africa", "oceania", "na", "korea", "china", "japan"]
FALLBACK = "Available: univ, euplus, eu, asia, africa, oceania, exussr, na, korea, china, japan, + country codes"


@pytest.mark.parametrize("region, regions, out", [
    ({"default_region": "univ", "active_region": "univ"}, Reply.json({"internal_groups": GROUPS}),
     lines("Region:    univ", "Available: " + ", ".join(GROUPS) + ", + 80 country codes")),
    ({"default_region": "univ", "active_region": "korea"}, Reply.json({"internal_groups": ["univ"]}),
     lines("Region:    univ", "Active:    korea", "Available: univ, + 80 country codes")),
    ({"active_region": "korea"}, Reply.json({"internal_groups": []}), lines("Region:    ?", "Active:    korea")),
    ({"default_region": "univ", "active_region": ""}, Reply.json({}), lines("Region:    univ")),
    ({"default_region": "univ"}, Reply.json({}, status=500), lines("Region:    univ", FALLBACK)),
    ({"default_region": "univ"}, Reply(200, b"nope"), lines("Region:    univ", FALLBACK)),
    ({"default_region": "univ"}, Reply.json({"internal_groups": ["univ", 3]}), lines("Region:    univ", FALLBACK)),
])
def test_region_view(run, api, region, regions, out):
    api.routes["/api/region"] = Reply.json(region)
    api.routes["/api/regions"] = regions
    assert server(run, api, "region") == out
    assert api.paths() == ["/api/region", "/api/regions"]


def test_region_view_failure(run, api):
    api.routes["/api/region"] = Reply.json({"detail": "x"}, status=503)
    assert server(run, api, "region") == unreachable(api, "HTTP 503: Service Unavailable")
    assert api.paths() == ["/api/region"]


def test_empty_word_shows_the_view(run, api):
    api.routes["/api/region"] = Reply.json({"default_region": "univ"})
    api.routes["/api/regions"] = Reply.json({})
    assert server(run, api, "region", "") == "Region:    univ\n"
    assert [r.method for r in api.requests] == ["GET", "GET"]


@pytest.mark.parametrize("word, reply, out", [
    ("KR", Reply.json({"success": True, "previous_region": "univ", "current_region": "korea"}),
     "Region changed: univ → korea\n"),
    ("japan", Reply.json({"detail": "Failed to set region 'japan': Invalid region: japan"}, status=400),
     "Error: HTTP 400: Bad Request\n"),
    ("kr", Reply.json({"detail": "OCR model not loaded"}, status=503), "Error: HTTP 503: Service Unavailable\n"),
    ("kr", Reply.json({"status": "?"}), "Failed: {'status': '?'}\n"),
    ("kr", Reply(200, b"[1]"), "Error: reply is not a JSON object but list\n"),
])
def test_region_change(run, api, word, reply, out):
    api.routes["/api/region"] = reply
    assert server(run, api, "region", word) == out
    (request,) = api.requests
    assert (request.method, request.headers["content-type"]) == ("PUT", "application/json")
    assert request.body == json.dumps({"region": word}).encode()


def test_region_change_without_server(run, daemon):
    port = free_port()
    assert run("server", "region", "korea", "--port", str(port))[:2] == (0, "Error: Connection refused\n")


def python_uptime(u):
    """The uptime rule as Python code writes it, for the reference texts below."""
    if u < 60:
        return f"{u:.0f}s"
    if u < 3600:
        return f"{u / 60:.0f}m"
    return f"{u / 3600:.1f}h"


@pytest.mark.parametrize("uptime", [10**399, 10**310, 2**70, -(10**399), -(2**70)])
def test_integers_past_the_double_range_print_as_python_prints_them(run, api, uptime):
    api.routes["/api/health"] = Reply.json({"uptime": uptime})
    start = ["Status:    ?", "Version:   ?", "SDK:       ?", "Detector:  ?", "OCR:       ?", "Region:    ?",
             "Threads:   ?", "Requests:  0", "Errors:    0"]
    try:
        expected = lines(*start, "Uptime:    " + python_uptime(uptime), "MMC:       Unavailable")
    except OverflowError as error:
        expected = lines(*start) + unreachable(api, str(error))
    assert server(run, api, "health") == expected


def test_memory_past_the_double_range_fails_as_float_conversion(run, api):
    api.routes["/api/health"] = Reply.json({"uptime": 1, "health_check": {"healthy": True, "memory_mb": 10**399}})
    out = server(run, api, "health")
    assert out.endswith("Healthy:   Yes\n" + unreachable(api, "int too large to convert to float"))

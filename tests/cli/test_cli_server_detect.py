"""`vt-anpr server detect` against a recording stand-in server."""

import os
import re

import pytest

from support.http_double import Reply
from support.ports import free_port

ONE = {"success": True, "results": [{"plate_text": "12가3456", "confidence": 97.0}], "processing_sec": 0.1234}


@pytest.fixture(autouse=True)
def stand_in_daemon(daemon):
    """The daemon is bound by every `server` sub-command, though detect uses none of it."""
    return daemon


@pytest.fixture
def images(tmp_path, monkeypatch):
    """Writes image files (distinct bytes each) in the working directory."""
    monkeypatch.chdir(tmp_path)

    def write(*names):
        for i, name in enumerate(names):
            os.makedirs(os.path.dirname(name) or ".", exist_ok=True)
            with open(name, "wb") as f:
                f.write(b"\xff\xd8" + name.encode() + bytes([i]) * 10 + b"\xff\xd9")
        return names
    return write


def detect(run, api, *args):
    return run("server", "detect", *args, "--port", str(api.port))


def uploaded(request):
    """(field name, file name, content type, bytes) of the image part, and the text fields."""
    boundary = re.search(r"boundary=(\S+)", request.headers["content-type"]).group(1).encode()
    parts = request.body.split(b"--" + boundary)[1:-1]
    files, fields = [], {}
    for part in parts:
        head, _, data = part[2:-2].partition(b"\r\n\r\n")
        disposition = re.search(rb'name="([^"]*)"(?:; filename="([^"]*)")?', head)
        if disposition.group(2) is not None:
            content_type = re.search(rb"Content-Type: (.*)", head).group(1).decode()
            files.append((disposition.group(1).decode(), disposition.group(2).decode(), content_type, data))
        else:
            fields[disposition.group(1).decode()] = data.decode()
    return files, fields


@pytest.mark.parametrize("reply, lines", [
    (Reply.json(ONE), ["  car.jpg: 1 plate(s)  [0.12s]", "    12가3456 (97%)"]),
    (Reply.json({"results": [{"plate_text": "A", "confidence": 96.5}, {"confidence": 97.5}, {}]}),
     ["  car.jpg: 3 plate(s)  [0.00s]", "    A (96%)", "    ? (98%)", "    ? (0%)"]),
    (Reply.json({"success": True, "results": [], "processing_sec": 0.3}), ["  car.jpg: (no plates)  [0.30s]"]),
    (Reply.json({}), ["  car.jpg: (no plates)  [0.00s]"]),
    (Reply.json({"success": False, "results": [], "processing_sec": 0, "error": "Failed to decode image"}),
     ["  car.jpg: Error - Failed to decode image"]),
    (Reply.json({"detail": "Models not loaded"}, status=503), ["  car.jpg: Error - HTTP 503: Models not loaded"]),
    (Reply(502, b"<html>bad gateway</html>"), ["  car.jpg: Error - HTTP 502: Bad Gateway"]),
    (Reply.json({"detail": [{"loc": ["body", "image"], "msg": "Field required"}]}, status=422),
     ['  car.jpg: Error - HTTP 422: [{"loc": ["body", "image"], "msg": "Field required"}]']),
    (Reply(200, b"<html>"), None),  # the JSON reader's own text follows "Error - "
    (Reply.json({"results": {"a": 1}}), ["  car.jpg: Error - 'results' is not a list"]),
])
def test_one_image_per_reply(run, api, images, reply, lines):
    images("car.jpg")
    api.routes["/api/anpr"] = reply
    status, out, _, _ = detect(run, api, "car.jpg")
    assert status == 0
    if lines is None:
        assert out.startswith("  car.jpg: Error - ") and "server not reachable" not in out
    else:
        assert out == "".join(line + "\n" for line in lines)


def test_request_carries_the_file_unchanged(run, api, images):
    images("photos/car.jpg")
    api.routes["/api/anpr"] = Reply.json(ONE)
    detect(run, api, "photos/car.jpg", "--region", "korea")
    (request,) = api.requests
    assert (request.method, request.path) == ("POST", "/api/anpr")
    files, fields = uploaded(request)
    assert files == [("image", "car.jpg", "image/jpeg", open("photos/car.jpg", "rb").read())]
    assert fields == {"region": "korea"}
    assert request.body.index(b'name="image"') < request.body.index(b'name="region"')


def test_no_server(run, images):
    images("car.jpg", "b.png")
    status, out, _, _ = run("server", "detect", "car.jpg", "b.png", "--port", str(free_port()))
    assert (status, out) == (0, "  car.jpg: Error - server not reachable (Connection refused)\n"
                                "  b.png: Error - server not reachable (Connection refused)\n\nTotal: 2 images processed\n")


def test_mmc_route_and_attribute_suffix(run, api, images):
    images("car.jpg")
    plates = [{"plate_text": "A", "confidence": 90, "mmc_make": "Toyota", "mmc_model": "Corolla", "mmc_color": "white"},
              {"plate_text": "B", "confidence": 90, "mmc_make": "Toyota", "mmc_model": "", "mmc_color": ""},
              {"plate_text": "C", "confidence": 90, "mmc_color": "red"},
              {"plate_text": "D", "confidence": 90, "mmc_make": "unknown", "mmc_color": "unknown"}]
    api.routes["/api/anpr/mmc"] = Reply.json({"results": plates, "processing_sec": 1, "mmc_error": "quota"})
    out = detect(run, api, "car.jpg", "--mmc")[1]
    assert out == ("  car.jpg: 4 plate(s)  [1.00s]\n    A (90%)  white Toyota Corolla\n    B (90%)  Toyota\n"
                   "    C (90%)\n    D (90%)  unknown unknown\n")
    assert api.paths() == ["/api/anpr/mmc"]


def test_expansion_warnings_skips_and_total(run, api, images):
    images("a.jpg", "b.jpg", "c.JPG", ".hidden.jpg", "CAR.PNG", "notes.txt", "dir.jpg/inside.jpg")
    api.routes["/api/anpr"] = Reply.json({"results": []})
    out = detect(run, api, "*.jpg", "missing.jpg", "notes.txt", "CAR.PNG", "a.jpg", "--region", "")[1]

    def line(name):
        if name == "dir.jpg":  # a folder with an accepted suffix cannot be read as a file
            return "  dir.jpg: Error - [Errno 21] Is a directory: 'dir.jpg'\n"
        return f"  {name}: (no plates)  [0.00s]\n"
    # the pattern's matches in the folder listing's order; hidden names and other cases left out
    matches = [name for name in os.listdir(".") if name.endswith(".jpg") and not name.startswith(".")]
    assert out == ("Warning: missing.jpg not found, skipping\n"
                   + "".join(line(name) for name in matches)
                   + "Skipping notes.txt: unsupported format\n" + line("CAR.PNG") + line("a.jpg")
                   + f"\nTotal: {len(matches) + 3} images processed\n")
    uploads = api.received("POST", "/api/anpr")
    assert len(uploads) == len(matches) - 1 + 2
    assert all(uploaded(r)[1] == {} for r in uploads)  # an empty region sends no field


def test_bracket_pattern_prefers_its_match(run, api, images):
    images("photo[1].jpg", "photo1.jpg")
    api.routes["/api/anpr"] = Reply.json({})
    assert detect(run, api, "photo[1].jpg")[1] == "  photo1.jpg: (no plates)  [0.00s]\n"


def test_nothing_to_send(run, api, images):
    assert detect(run, api, "missing.jpg")[:2] == (0, "Warning: missing.jpg not found, skipping\nNo images provided.\n"
                                                      "Usage: vt-anpr server detect <image> [image2 ...] "
                                                      "[--region korea] [--mmc]\n")
    assert api.requests == []


def test_same_image_twice_is_sent_twice(run, api, images):
    images("car.jpg")
    api.routes["/api/anpr"] = [Reply.json(ONE), Reply.json({"detail": "gone"}, status=503)]
    assert detect(run, api, "car.jpg", "car.jpg")[1] == ("  car.jpg: 1 plate(s)  [0.12s]\n    12가3456 (97%)\n"
                                                        "  car.jpg: Error - HTTP 503: gone\n\nTotal: 2 images processed\n")

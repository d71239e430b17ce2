"""GET / (the dashboard template or the fallback page) and GET /api/images/{filename}."""

import os

import pytest

import vantrel_anpr.vantrel_anpr_server_app as server

FALLBACK = ("<h1>Vantrel ANPR Server</h1><p>Dashboard template not found. API available at "
            "<a href='/docs'>/docs</a></p>")


@pytest.fixture
def package(tmp_path, monkeypatch):
    """A package folder of our own for the template lookup (the module's file is placed in it)."""
    folder = tmp_path / "package"
    folder.mkdir()
    monkeypatch.setattr(server, "__file__", str(folder / "vantrel_anpr_server_app.so"))
    return folder


def write_template(folder, text):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "dashboard.html").write_text(text, encoding="utf-8")


def test_template_lookup_order(client, package):
    assert (client.get("/").status_code, client.get("/").text) == (200, FALLBACK)
    write_template(package / "templates", "<p>package</p>")
    assert client.get("/").text == "<p>package</p>"
    write_template(package / "server" / "templates", "<p>server ✓</p>")
    reply = client.get("/")
    assert (reply.text, reply.headers["content-type"]) == ("<p>server ✓</p>", "text/html; charset=utf-8")
    write_template(package / "server" / "templates", "<p>changed</p>")
    assert client.get("/").text == "<p>changed</p>"


def test_template_that_is_not_utf8(client, package):
    (package / "templates").mkdir()
    (package / "templates" / "dashboard.html").write_bytes(b"\xff\xfe")
    assert client.get("/").status_code == 500
    assert client.get("/api/health").status_code == 200


@pytest.fixture
def images(home):
    folder = home / ".vantrel" / "results" / "images"
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def test_saved_image_is_served(client, images):
    (images / "3_thumb.jpg").write_bytes(b"\xff\xd8thumb")
    reply = client.get("/api/images/3_thumb.jpg")
    assert (reply.status_code, reply.headers["content-type"], reply.content) == (200, "image/jpeg", b"\xff\xd8thumb")


@pytest.mark.parametrize("name", ["never_saved.jpg", "..", ".", "%2E%2E", "sub", "outside.jpg", "loop.jpg",
                                  "..%2F..%2Fsecret.txt"])
def test_names_that_are_no_saved_image(client, images, tmp_path, name):
    (images / "sub").mkdir()
    secret = tmp_path / "secret.txt"
    secret.write_text("secret")
    os.symlink(secret, images / "outside.jpg")
    os.symlink(images / "loop.jpg", images / "loop.jpg")
    reply = client.get(f"/api/images/{name}", params={"pretty": "false"})
    assert reply.status_code == 404
    assert b"secret" not in reply.content


def test_link_inside_the_folder_is_served(client, images):
    (images / "1_full.jpg").write_bytes(b"full")
    os.symlink("1_full.jpg", images / "alias.jpg")
    assert client.get("/api/images/alias.jpg").content == b"full"


def test_storage_not_configured(client):
    server.state.results_dir = None
    reply = client.get("/api/images/1_full.jpg", params={"pretty": "false"})
    assert (reply.status_code, reply.json()) == (404, {"detail": "Image storage not configured"})

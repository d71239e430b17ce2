"""draw_results and _get_cli_font: frames, tags, labels and the font fall-back."""

import platform

import numpy as np
import pytest

GREEN = (0, 255, 0)  # the same in blue-green-red order
GREY = (90, 90, 90)


@pytest.fixture
def picture():
    return np.full((200, 300, 3), GREY, dtype=np.uint8)


def label_height(cli, label):
    left, top, right, bottom = cli._get_cli_font(16).getbbox(label)
    return right - left, bottom - top


def test_no_rows_gives_an_unchanged_copy(cli, picture):
    out = cli.draw_results(picture, [])
    assert out is not picture and np.array_equal(out, picture)
    assert out.dtype == np.uint8 and out.flags["C_CONTIGUOUS"] and out.shape == picture.shape


def test_frame_at_truncated_coordinates_and_input_untouched(cli, picture):
    before = picture.copy()
    out = cli.draw_results(picture, [{"bbox": [10.9, 120.2, 110.7, 160.5], "ocr_text": "AB",
                                      "ocr_conf": 0.5}])
    assert np.array_equal(picture, before)
    for y, x in [(120, 10), (160, 110), (140, 10), (140, 11), (140, 110), (140, 109), (160, 60)]:
        assert tuple(out[y, x]) == GREEN, (y, x)
    for y, x in [(140, 12), (140, 108), (119, 60), (161, 60), (140, 111), (140, 9)]:
        assert tuple(out[y, x]) == GREY, (y, x)


def test_tag_above_the_frame(cli, picture):
    label = "AB123CD (0.95)"
    tw, th = label_height(cli, label)
    y1 = 100
    out = cli.draw_results(picture, [{"bbox": [20, y1, 200, 150], "ocr_text": "AB123CD",
                                      "ocr_conf": 0.9512}])
    ty = y1 - 10
    assert tuple(out[ty - th - 5, 20]) == GREEN and tuple(out[ty + 5, 20 + tw]) == GREEN
    assert tuple(out[ty - th - 6, 20]) == GREY and tuple(out[ty + 5, 21 + tw]) == GREY
    tag = out[ty - th - 5:ty + 6, 20:21 + tw]
    assert (tag.sum(axis=2) < 100).any(), "black text inside the tag"


@pytest.mark.parametrize("offset", [0, -3])
def test_tag_inside_the_frame_when_no_room_above(cli, picture, offset):
    label = "N/A (0.00)"
    tw, th = label_height(cli, label)
    y1 = th + 10 + offset  # y1 - 10 == th (or less): no room above
    out = cli.draw_results(picture, [{"bbox": [30, y1, 250, 190]}])
    ty = y1 + th + 10
    assert tuple(out[ty + 5, 30]) == GREEN and tuple(out[ty + 6, 40]) == GREY
    assert tuple(out[ty - th - 5, 30 + tw]) == GREEN


def test_missing_text_and_confidence_draw_defaults(cli, picture):
    bbox = [40, 80, 200, 150]
    implicit = cli.draw_results(picture, [{"bbox": bbox}])
    explicit = cli.draw_results(picture, [{"bbox": bbox, "ocr_text": "N/A", "ocr_conf": 0.0}])
    other = cli.draw_results(picture, [{"bbox": bbox, "ocr_text": "N/B", "ocr_conf": 0.0}])
    assert np.array_equal(implicit, explicit) and not np.array_equal(implicit, other)
    one = cli.draw_results(picture, [{"bbox": bbox, "ocr_text": "X", "ocr_conf": 1}])
    one_text = cli.draw_results(picture, [{"bbox": bbox, "ocr_text": "X", "ocr_conf": 1.0}])
    assert np.array_equal(one, one_text)


def test_boxes_past_the_edges_are_cut(cli, picture):
    out = cli.draw_results(picture, [{"bbox": [-20, -30, 400, 500], "ocr_text": "E"}])
    assert out.shape == picture.shape


@pytest.mark.parametrize("row, error", [
    ({"ocr_text": "A"}, KeyError), ({"bbox": [1, 2, 3]}, IndexError),
    ({"bbox": [1, 2, "x", 4]}, ValueError), ({"bbox": [1, 2, 10 ** 30, 4]}, OverflowError),
])
def test_bad_rows_raise(cli, picture, row, error):
    with pytest.raises(error):
        cli.draw_results(picture, [row])


@pytest.mark.parametrize("image, error", [
    (np.zeros((4, 4), np.uint8), ValueError), (np.zeros((4, 4, 4), np.uint8), ValueError),
    (np.zeros((4, 4, 3), np.float64), TypeError), (np.zeros((4, 4, 3), np.int16), TypeError),
])
def test_bad_image_raises(cli, image, error):
    with pytest.raises(error):
        cli.draw_results(image, [])


def test_font_candidates_on_linux(cli):
    font = cli._get_cli_font()
    assert font.path == "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
    assert font.size == 16
    assert cli._get_cli_font(30).getbbox("AB")[3] > font.getbbox("AB")[3]


def test_builtin_font_when_no_candidate_loads(cli, picture, monkeypatch):
    monkeypatch.setattr(platform, "system", lambda: "Windows")
    font = cli._get_cli_font(16)
    assert font.path is None
    out = cli.draw_results(picture, [{"bbox": [20, 100, 200, 150], "ocr_text": "AB1",
                                      "ocr_conf": 0.5}])
    assert tuple(out[100, 20]) == GREEN
    tag = out[60:100, 20:60].astype(int)
    assert (tag == GREEN).all(axis=2).any(), "green tag"
    assert ((tag[..., 1] < 100) & (tag.sum(axis=2) < 100)).any(), "dark label on the tag"

"""Replies of the vehicle-attribute services read up to a bound: a reply past it is refused as it
arrives (the plates are kept, memory does not grow to the reply), and an error text that quotes a
reply keeps only a short excerpt of it."""

import json
import subprocess
import sys

import numpy as np
import pytest

from support.child_process import child_env
from support.http_double import Reply, long_reply
from vantrel_anpr import vantrel_anpr_from_cv2

BOUND = 4 * 1024 * 1024
HUGE = 64 * 1024 * 1024
LONG = 3 * 1024 * 1024
EXCERPT = 400  # an error text that quotes a reply is no longer than this

# A child interpreter recognises one picture with the cloud client against the service at argv[1]
# and prints the output and how far its peak memory grew during the recognition.
RECOGNISE = r"""
import json, resource, sys
import numpy as np
from vantrel_anpr import vantrel_anpr_from_cv2, vantrel_anpr_mmc as mmc

class Detector:
    def detector(self, image):
        return [{"bbox": [10, 10, 50, 30], "score": 0.9}, {"bbox": [60, 10, 90, 30], "score": 0.8}]

class Reader:
    count = 0
    def predict(self, image):
        Reader.count += 1
        return (f"P{Reader.count}", 90)

image = np.zeros((100, 200, 3), np.uint8)
# A first recognition whose service cannot be reached sets up what any request needs.
mmc._MMC_URL = "http://127.0.0.1:9/v1/mmc/anpr"
vantrel_anpr_from_cv2(Detector(), Reader(), image, mmc._create_mmc_trusted("user-1", "sig"))
Reader.count = 0
mmc._MMC_URL = sys.argv[1] + "/v1/mmc/anpr"
client = mmc._create_mmc_trusted("user-1", "sig")
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
out = vantrel_anpr_from_cv2(Detector(), Reader(), image, client)
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(json.dumps({"output": {k: v for k, v in out.items() if k != "pad"}, "grown_kib": grown}))
"""


def test_a_huge_reply_is_refused_as_it_arrives_and_the_plates_are_kept():
    head = b'{"results": [{"mmc_make": "VW"}, {"mmc_make": "VW"}], "mmc_request_id": "r-1", "pad": "'
    with long_reply(HUGE, head=head, tail=b'"}') as service:
        done = subprocess.run([sys.executable, "-c", RECOGNISE, service.url], env=child_env(),
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        assert service.finished.wait(30)
        sent = service.sent
    report = json.loads(done.stdout)
    out = report["output"]
    assert out["mmc_error"] == f"Request failed: Reply larger than {BOUND} bytes"
    assert [k for k in out if k.startswith("mmc_")] == ["mmc_error"]
    assert [(r["ocr"], r["ltrb"]) for r in out["results"]] == [("P1", [10, 10, 50, 30]), ("P2", [60, 10, 90, 30])]
    assert not any(k.startswith("mmc_") for r in out["results"] for k in r)
    assert report["grown_kib"] < 32 * 1024  # far below the reply's 64 MiB
    assert sent < HUGE // 2  # the transfer was cut, not read to its end


def long_text(size=LONG):
    return "x" * size


# Long replies of the cloud service and the start of the error text each gives.
LONG_CLOUD_REPLIES = {
    "unterminated text": (Reply(200, b'{"results": "' + long_text().encode()),
                          "Request failed: [json.exception.parse_error.101] parse error"),
    "service error": (Reply.json({"error": long_text()}), "Request failed: MMC cloud error: xxx"),
    "status with a message": (Reply.json({"message": long_text()}, status=500), "xxx"),
}


@pytest.mark.parametrize("reply, start", LONG_CLOUD_REPLIES.values(), ids=LONG_CLOUD_REPLIES.keys())
def test_an_error_that_quotes_a_long_reply_keeps_an_excerpt(mmc, cloud, reply, start):
    cloud.answer(reply)
    client = mmc._create_mmc_trusted("user-1", "sig")
    with pytest.raises(RuntimeError) as raised:
        client.enrich(np.zeros((48, 64, 3), np.uint8), [{"ocr": "AB1", "ltrb": [0.1, 0.1, 0.5, 0.5]}])
    text = str(raised.value)
    assert text.startswith(start) and len(text) <= EXCERPT, text[:EXCERPT]
    cause = raised.value.__cause__
    assert cause is None or len(str(cause)) <= EXCERPT


def test_a_long_usage_reply_is_quoted_short(mmc, cloud):
    cloud.answer(Reply(200, b'{"mmc_daily_limit": "' + long_text().encode()), path="/v1/mmc/usage")
    error = mmc._create_mmc_trusted("user-1", "sig").status()["error"]
    assert error.startswith("[json.exception.parse_error.101]") and len(error) <= EXCERPT


def test_a_huge_usage_reply_is_refused(mmc, cloud, monkeypatch):
    with long_reply(HUGE, head=b'{"mmc_daily_limit": 100, "pad": "', tail=b'"}') as service:
        monkeypatch.setattr(mmc, "_MMC_URL", service.url + "/v1/mmc/anpr")
        usage = mmc._create_mmc_trusted("user-1", "sig").status()
        assert service.finished.wait(30)
        assert service.sent < HUGE // 2
    assert usage == {"error": f"Reply larger than {BOUND} bytes"}


class Detector:
    def detector(self, image):
        return [{"bbox": [10, 10, 50, 30], "score": 0.9}]


class Reader:
    def predict(self, image):
        return ("P1", 90)


# On-device model server replies: (body, the error the recognition records).
LONG_CHAT_REPLIES = {
    "huge": (HUGE, b'{"choices": [{"message": {"content": "', b'"}}]}', f"OSError: Reply larger than {BOUND} bytes"),
    "long and no JSON": (LONG, b'{"choices": "', b"", "ValueError: [json.exception.parse_error.101] parse error"),
}


@pytest.mark.parametrize("size, head, tail, error", LONG_CHAT_REPLIES.values(), ids=LONG_CHAT_REPLIES.keys())
def test_long_replies_of_the_on_device_server(local, size, head, tail, error):
    with long_reply(size, head=head, tail=tail) as service:
        client = local.vt_anpr_mmc_local(server_url=service.url)
        out = vantrel_anpr_from_cv2(Detector(), Reader(), np.zeros((100, 200, 3), np.uint8), client)
        assert service.finished.wait(30)
        sent = service.sent
    assert out["mmc_error"].startswith(error) and len(out["mmc_error"]) <= EXCERPT, out["mmc_error"][:EXCERPT]
    assert out["results"] == [{"ocr": "P1", "ocr_conf": 90, "ltrb": [10, 10, 50, 30], "ltrb_conf": 90}]
    assert service.paths() == ["/v1/chat/completions"]
    assert sent < max(HUGE // 2, size)

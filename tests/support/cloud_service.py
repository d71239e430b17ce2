"""A stand-in for the cloud vehicle-attribute service: records every request and answers
with scripted replies (the recognition endpoint and the usage query)."""

from .http_double import HttpDouble, Reply

ENDPOINT_PATH = "/v1/mmc/anpr"
USAGE_PATH = "/v1/mmc/usage"


class CloudService(HttpDouble):
    def __init__(self):
        super().__init__()
        self.endpoint = self.url + ENDPOINT_PATH
        self.routes[ENDPOINT_PATH] = Reply.json({"results": [], "mmc_request_id": "r-1"})
        self.routes[USAGE_PATH] = Reply.json(
            {"mmc_daily_limit": 100, "mmc_calls_today": 7, "mmc_remaining": 93})

    def answer(self, reply: Reply, path: str = ENDPOINT_PATH):
        self.routes[path] = reply

"""The endpoint of bench/mounted_endpoint.py: a FastAPI application of a program's own, mounted at
/x on the recognition server (run as a script: `python fastapi_mounted_app.py PORT`) or on a
FastAPI application served by uvicorn (`root`). Bench-only: needs fastapi and uvicorn.
"""

import sys

from fastapi import FastAPI

api = FastAPI()


@api.get("/plates")
async def plates():
    return {"plates": [{"text": "AB123CD", "confidence": 97, "bbox": [100, 200, 300, 260]}]}


root = FastAPI()
root.mount("/x", api)

if __name__ == "__main__":
    import vantrel_anpr.vantrel_anpr_server_app as server
    from vantrel_anpr.vantrel_anpr_server_config import get_default_config

    config = get_default_config()
    config["health"]["enabled"] = False
    config["mmc"]["enabled"] = False
    app = server.create_app(config)
    app.mount("/x", api)
    app.serve("127.0.0.1", int(sys.argv[1]))

"""Model store download: throughput and peak memory for a 20 MB and a 200 MB model file.

Serves both files from the local model server (its own process) and fetches each through
vantrel_anpr.vantrel_anpr_p in a fresh process with a throw-away home folder, so every process
reports its own peak resident memory. A plain urllib download of the same file is the reference.
Peak memory must not grow with the file size: the body is streamed to disk in blocks.

    python3 bench/model_store_download.py
"""

import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MB = 1048576
SIZES = {"320p_fp32": 20 * MB, "640p_fp32": 200 * MB}

CHILD = r"""
import json, os, resource, sys, time
mode, name, url, result = sys.argv[1:5]
if mode == "store":
    import vantrel_anpr.vantrel_anpr_p as store
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    started = time.perf_counter()
    path = store.download_anpr_detector_v16_model(name)
else:
    import urllib.request
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    started = time.perf_counter()
    path = os.path.join(os.environ["HOME"], "reference.dat")
    with urllib.request.urlopen(url + "v16/vantrel_anpr_d_v16_" + name + ".dat") as reply, open(path, "wb") as out:
        while block := reply.read(65536):
            out.write(block)
elapsed = time.perf_counter() - started
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
with open(result, "w") as f:
    json.dump({"seconds": elapsed, "bytes": os.path.getsize(path), "base_kb": before, "peak_kb": peak}, f)
"""


def run_child(mode, name, url, work):
    home = Path(tempfile.mkdtemp(dir=work))
    result = work / f"{mode}-{name}.json"
    env = dict(os.environ, HOME=str(home), VANTREL_MODEL_SERVER_URL=url,
               PYTHONPATH=os.pathsep.join([str(ROOT / "python"), os.environ.get("PYTHONPATH", "")]))
    env.pop("VANTREL_ANPR_SKIP_UPDATE", None)
    subprocess.run([sys.executable, "-c", CHILD, mode, name, url, str(result)], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    return json.loads(result.read_text())


def main():
    with tempfile.TemporaryDirectory(prefix="vt-bench-") as tmp:
        work = Path(tmp)
        served = work / "served" / "v16"
        served.mkdir(parents=True)
        block = os.urandom(MB)
        for name, size in SIZES.items():
            with open(served / f"vantrel_anpr_d_v16_{name}.dat", "wb") as f:
                for _ in range(size // MB):
                    f.write(block)

        url_file = work / "url"
        env = dict(os.environ, PYTHONPATH=str(ROOT / "tests"))
        server = subprocess.Popen([sys.executable, "-m", "support.model_server", "--dir", str(work / "served"),
                                   "--url-file", str(url_file)], env=env, stdout=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 20
            while not url_file.exists() or not url_file.read_text():
                if time.monotonic() > deadline or server.poll() is not None:
                    raise SystemExit("model server did not start")
                time.sleep(0.05)
            url = url_file.read_text()

            print(f"{'file':>8} {'store MB/s':>11} {'urllib MB/s':>12} {'ratio':>6} {'store peak MB':>14} {'growth MB':>10}")
            growth = {}
            for name, size in SIZES.items():
                store = run_child("store", name, url, work)
                reference = run_child("reference", name, url, work)
                assert store["bytes"] == size, store
                store_speed = size / MB / store["seconds"]
                reference_speed = size / MB / reference["seconds"]
                growth[name] = (store["peak_kb"] - store["base_kb"]) / 1024
                print(f"{size // MB:>5} MB {store_speed:>11.1f} {reference_speed:>12.1f} "
                      f"{store_speed / reference_speed:>6.2f} {store['peak_kb'] / 1024:>14.1f} {growth[name]:>10.1f}")
            small, large = growth["320p_fp32"], growth["640p_fp32"]
            print(f"peak memory growth during the download: 20 MB file {small:.1f} MB, 200 MB file {large:.1f} MB "
                  f"(difference {large - small:+.1f} MB for 10x the size)")
        finally:
            server.terminate()
            server.wait(timeout=10)


if __name__ == "__main__":
    main()

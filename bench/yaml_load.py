"""Configuration loading: load_config time against the YAML file's size, with PyYAML's safe loader
(its C one when built with libyaml) reading the same file as the reference. Time per megabyte
that stays flat as the file grows means the load is linear.

    python3 bench/yaml_load.py [--keys 10000,40000,160000,640000] [--repeat 3]
"""

import argparse
import tempfile
import time
from pathlib import Path

import yaml

from vantrel_anpr import vantrel_anpr_server_config as cfg

SafeLoader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)


def best_of(repeat, call):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def config_text(keys):
    """A configuration whose extra section holds `keys` entries of mixed scalar types."""
    values = ("8000", "0.25", "true", "text value", "'quoted'", "0x1f", "[1, 2]", "{a: 1}")
    lines = ["server:\n  host: 127.0.0.1\n  port: 8000\nextra:\n"]
    lines += [f"  key{i}: {values[i % len(values)]}\n" for i in range(keys)]
    return "".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keys", default="10000,40000,160000,640000")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    print(f"reference: PyYAML {yaml.__version__} {SafeLoader.__name__}")
    print(f"{'keys':>9} {'MB':>7} {'load_config s':>14} {'s/MB':>7} {'s/MB vs smallest':>17} "
          f"{'reference s':>12} {'ratio':>6}")
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "server_config.yaml"
        first_rate = None
        for keys in (int(k) for k in args.keys.split(",")):
            path.write_text(config_text(keys))
            megabytes = path.stat().st_size / 1e6
            ours = best_of(args.repeat, lambda: cfg.load_config(path))
            reference = best_of(args.repeat, lambda: yaml.load(path.read_text(), Loader=SafeLoader))
            rate = ours / megabytes
            first_rate = first_rate or rate
            print(f"{keys:>9} {megabytes:>7.2f} {ours:>14.3f} {rate:>7.3f} {rate / first_rate:>17.2f} "
                  f"{reference:>12.3f} {ours / reference:>6.2f}")


if __name__ == "__main__":
    main()

"""The JSON and YAML readers and writers on random and hostile input, in a child interpreter: every
input must end in a result or a Python exception, never in a signal (a crash) or a hang."""

import subprocess
import sys
import textwrap
from pathlib import Path

CHILD = textwrap.dedent(r'''
    import contextlib
    import io
    import random
    import sys
    import tempfile
    from pathlib import Path

    sys.path.insert(0, sys.argv[1])
    from support import hostile_values
    from vantrel_anpr import vantrel_anpr_server_config as cfg
    from vantrel_anpr.vantrel_anpr_server_db import ANPRDatabase

    rng = random.Random(20240611)
    DEEP = 100_000

    def billion_laughs(levels=9):
        text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n"
        names = "abcdefghijklmnop"
        for p, n in zip(names, names[1:levels + 1]):
            text += f"{n}: &{n} [" + ", ".join(f"*{p}" for _ in range(10)) + "]\n"
        return text

    def random_text(alphabet, count, longest):
        return ["".join(rng.choice(alphabet) for _ in range(rng.randint(0, longest))) for _ in range(count)]

    def random_bytes(count, longest):
        return [bytes(rng.randrange(256) for _ in range(rng.randint(0, longest))) for _ in range(count)]

    def mutations(seed_text, count):
        out = []
        for _ in range(count):
            chars = list(seed_text)
            for _ in range(rng.randint(1, 8)):
                at = rng.randrange(len(chars) + 1)
                action = rng.randrange(3)
                if action == 0 and chars and at < len(chars):
                    del chars[at]
                elif action == 1:
                    chars.insert(at, rng.choice("[]{}:,'\"&*!|>-?#%@` \n\t\\0123456789.eE+~<"))
                elif chars and at < len(chars):
                    chars[at] = chr(rng.randrange(0x20, 0x3000))
            out.append("".join(chars))
        return out

    YAML_SEED = ("server:\n  host: '127.0.0.1'\n  port: 8000\nbase: &b {x: 1, y: [1, 2]}\n"
                 "use:\n  <<: *b\n  z: !!float 3\nlist:\n- a\n- {k: v}\n- |\n  text\n")
    JSON_SEED = '{"plates": ["AB1", "\\u00e9"], "n": [1, 2.5e3, -0, true, null], "o": {"k": {"k": []}}}'

    yaml_texts = [
        "a: " + "[" * DEEP, "[" * DEEP + "]" * DEEP, "{a: " * DEEP + "1" + "}" * DEEP, "- " * DEEP + "x",
        "".join(" " * i + "k:\n" for i in range(2000)),
        "a: &a [*a]", "a: &a {b: *a}", "&a [*a, *a]", "a: &a\n  <<: *a\n", "<<: *a", "*a", "a: *undefined",
        "a: &a 1\nb: &a [*a]\n", billion_laughs(), billion_laughs(5),
        "a: " + "1" * 100_000, "a: 0x" + "f" * 100_000, "a: 1" + ":59" * 50_000, "a: 0b" + "1" * 200_000,
        "a: 1." + "0" * 100_000 + "e999", "a: -.inf", "a: !!int 0x_", "a: !!float x", "a: !!bool maybe",
        "a: " + "x" * 5_000_000, "".join(f"k{i}: {i}\n" for i in range(100_000)),
        "a: !!python/object:os.system {}", "a: !!binary aGk=", "a: !!timestamp 2020-01-01", "a: !!set {x}",
        "a: !!omap [x: 1]", "a: !<tag:yaml.org,2002:str> x", "%YAML 1.2\n---\na: 1", "%TAG ! tag:x,1:\n---\n!a 1",
        "---\na\n---\nb", "---\n...\n---\n", "\ufeffa: 1", "? [1, 2]\n: x", "? {a: 1}\n: x", "a: |\n  x\n b",
        "'" * 10_000, '"' + "\\" * 9_999 + '"', "a: \"\\U0010ffff\\ud800\"", "- ? - ? - ? x",
    ]
    yaml_texts += mutations(YAML_SEED, 400)
    yaml_texts += random_text("[]{}:,'\"&*!|>-?# \n\t\\ab01.e+~<", 400, 300)
    yaml_inputs = [text.encode("utf-8", "surrogatepass") for text in yaml_texts]
    yaml_inputs += [b"a: \x00", b"a: x\x01y", b"\xff\xfe a: 1", b"a: \xed\xa0\x80", b"a: \xc0\xaf", b"a: \xf4\x90\x80\x80"]
    yaml_inputs += random_bytes(200, 400)

    json_texts = [
        "[" * DEEP, "{" * DEEP, '{"a":' * DEEP, "[" * DEEP + "]" * DEEP, "[{" * (DEEP // 2) + "}]" * (DEEP // 2),
        "1" * 1_000_000, "-" + "9" * 400, "9" * 5_000, "1e999999", "0." + "0" * 100_000 + "1", "-0", "[-]",
        '"\\ud800"', '"\\udc00\\ud800"', '"\\u0000"', '"' + "x" * 5_000_000 + '"',
        "{" + ",".join(f'"k{i}": {i}' for i in range(100_000)) + "}", '{"a": 1, "a": 2}',
        "[NaN, Infinity, -Infinity]", "[1,]", "{,}", "\ufeff[]", "[\"\udcff\"]", "\udcff", "",
    ]
    json_texts += mutations(JSON_SEED, 400)
    json_texts += random_text('[]{}:,"\\ntrufalse0123456789.eE+-\u00e9 ', 400, 300)

    values = [
        hostile_values.circular_list(), hostile_values.circular_dict(), hostile_values.nested_lists(1_000_000),
        {"a": [hostile_values.circular_dict()]}, [{"k": hostile_values.nested_lists(5_000)}],
        2**100_000, -2**64, [2**63, -2**63 - 1], {"\udcff": "\ud800"}, {1: "x", 2.5: "y", None: "z", True: "t"},
        (1, 2), {1, 2}, b"bytes", float("nan"), [float("inf")], object(), {(1, 2): 3},
        {"k" + str(i): i for i in range(100_000)},
    ]

    folder = Path(tempfile.mkdtemp())
    path = folder / "server_config.yaml"
    steps = ([("yaml", data) for data in yaml_inputs] + [("json", text) for text in json_texts]
             + [("value", value) for value in values])
    for number, (kind, data) in enumerate(steps):
        sys.stderr.write(f"{number} {kind}\n")
        sys.stderr.flush()
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                if kind == "yaml":
                    path.write_bytes(data)
                    cfg.load_config(path)
                elif kind == "json":
                    ANPRDatabase._row_to_dict({"plates": data, "mmc_data": data})
                else:
                    cfg.save_config({"server": data}, path)
                    ANPRDatabase(folder / "h.db").update_mmc_data(1, {"x": data})
        except Exception:
            pass
    print(f"done {len(steps)}")
''')


def test_readers_and_writers_survive_random_and_hostile_input():
    support_parent = str(Path(__file__).resolve().parent.parent)
    done = subprocess.run([sys.executable, "-c", CHILD, support_parent], capture_output=True, text=True,
                          timeout=600)
    last = done.stderr.strip().splitlines()[-1:] or ["no input reached"]
    assert done.returncode == 0, f"the child ended with status {done.returncode} at input {last[0]}"
    assert done.stdout.startswith("done ")

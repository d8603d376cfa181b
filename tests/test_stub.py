"""The type stub: it lists exactly what the built module has, and it types
real use of the module (accepting what works, flagging misuse)."""
import os
import re
import subprocess
import sys

import pytest

pytest.importorskip(
    "mypy", reason="mypy is not installed for this interpreter (the test venv lacks it)")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STUBS = os.path.join(ROOT, "stubs")
ALLOWLIST = os.path.join(STUBS, "stubtest-allowlist.txt")


def run_mypy_tool(module, args, cwd):
    """Runs `python -m <module> <args>` with the stub on MYPYPATH and the
    built module importable (this interpreter's sys.path)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["MYPYPATH"] = STUBS
    return subprocess.run(
        [sys.executable, "-m", module] + list(args),
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        universal_newlines=True, cwd=str(cwd), env=env, timeout=600)


def test_stub_matches_built_module(tmp_path):
    proc = run_mypy_tool("mypy.stubtest", ["skorvel", "--allowlist", ALLOWLIST], tmp_path)
    assert proc.returncode == 0, proc.stdout


# Runs as it stands (and must type-check cleanly under --strict).
GOOD = '''\
import copy
import pickle
from typing import Generator, Set

from skorvel import SkorvelBloomFilter

f = SkorvelBloomFilter(10000, 0.001, True)
f.add("New York")
f.add_from_iterator(["York", "New York City"])
feed: Generator[None, str, object] = f.add_from_coroutine()
next(feed)
feed.send("Paris")
feed.close()
found: Set[str] = f.find_all("from new york city to Paris")
assert found == {"New York", "York", "New York City", "Paris"}, found
longest: int = f.sliding_window_max_size
keys: Set[bytes] = f.in_memory_set
assert longest == 3 and b"paris" in keys

state = f.__getstate__()
raw = state["bf_bytes"]
assert raw is not None and raw == f._bf_to_bytes()
g = SkorvelBloomFilter.__new__(SkorvelBloomFilter)
g._set_state(raw, state["size"], state["error_rate"],
             state["max_word_amount_per_entity"], state["use_in_memory_set"],
             state["in_memory_set"])
g.__setstate__(state)
g.__setstate__(list(state.items()))
assert copy.deepcopy(g).find_all("paris") == {"Paris"}
assert pickle.loads(pickle.dumps(f)).find_all("york") == {"York"}


class Spaced(SkorvelBloomFilter):
    def add(self, item: str) -> None:
        super().add(item.replace("_", " "))


s = Spaced(1000, 0.01)
s.add_from_iterator(["los_angeles"])
assert s.find_all("Los Angeles") == {"Los Angeles"}
s.use_in_memory_set = 1
s.sliding_window_max_size = 1
del s.in_memory_set
'''

# Each line is misuse that a type checker must flag, with the error code.
BAD = [
    ('f.find_all(b"new york")', "arg-type"),
    ('f.add(item="Paris")', "call-arg"),
    ("SkorvelBloomFilter(1000)", "call-arg"),
    ("f.size", "attr-defined"),
    ('hits: int = f.find_all("paris")', "assignment"),
    ("feed.send(3)", "arg-type"),
    ('f.in_memory_set = ["paris"]', "assignment"),
    ('f._set_state(b"", 1000, 0.01)', "call-arg"),
]


def test_stub_types_real_use(tmp_path, child):
    good_lines = GOOD.count("\n")
    source = GOOD + "".join(line + "\n" for line, _ in BAD)
    path = tmp_path / "use_skorvel.py"
    path.write_text(source)
    # --no-warn-unused-ignores: the stub's one ignore is used only by type
    # checkers older than PEP 800.
    proc = run_mypy_tool(
        "mypy",
        ["--strict", "--no-warn-unused-ignores", "--show-error-codes",
         "--no-error-summary", "--no-site-packages",
         "--cache-dir", str(tmp_path / "cache"), str(path)],
        tmp_path)
    reported = set()
    for line in proc.stdout.splitlines():
        if ": note: " in line:
            continue
        m = re.match(r"(.+?):(\d+): error: .*\[([a-z-]+)\]$", line)
        assert m and os.path.basename(m.group(1)) == path.name, proc.stdout
        reported.add((int(m.group(2)), m.group(3)))
    expected = {(good_lines + i + 1, code) for i, (_, code) in enumerate(BAD)}
    assert reported == expected, proc.stdout
    assert proc.returncode == 1

    # What the stub accepts really works.
    child(GOOD)

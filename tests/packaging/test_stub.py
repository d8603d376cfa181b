"""The type stub: it lists exactly what the built module has, and it types
real use of the module (accepting what works, flagging misuse)."""
import os
import re

import pytest

from tests.support.processes import assert_program_ok
from tests.support.type_checks import ALLOWLIST, run_mypy_tool

pytest.importorskip(
    "mypy", reason="mypy is not installed for this interpreter (the test venv lacks it)")


def test_stub_matches_built_module(tmp_path):
    proc = run_mypy_tool("mypy.stubtest", ["skorvel", "--allowlist", ALLOWLIST], tmp_path)
    assert proc.returncode == 0, proc.stdout


# typed_use.py runs as it stands and must type-check cleanly under --strict.
TYPED_USE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "typed_use.py")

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


def test_stub_types_real_use(tmp_path):
    with open(TYPED_USE) as fh:
        good = fh.read()
    good_lines = good.count("\n")
    source = good + "".join(line + "\n" for line, _ in BAD)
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
    assert_program_ok("tests.packaging.typed_use")

"""The command given an entity file or a payload store it cannot load: one
line naming the file, the line and the fault, exit status 2, no traceback
and no output; and a store of any name is the file it names."""
import json
import os
import re

import pytest

from tests.support.params import short_id
from tests.support.processes import failure, run_program

GOOD = b"name,id\nParis,1\n"
LONG = b"x" * 131073


def scan(tmp_path, entities, *options):
    return run_program("skorvel_scan", ["-j", "1", "-q"] + list(options) + [entities, "-"],
                       stdin="from Paris\n", cwd=tmp_path)


# (entity file name, its content or None for none, options, what stderr says
# after the command's name: the file that cannot be loaded first)
CASES = [
    ("e.csv", b'name,id\nParis,1\n"Lyon,2\nRome,3\n',
     [], "e.csv: line 3 opens a quoted field that is never closed"),
    ("e.csv", b"name,id\rParis,1\rLyon,2\r", [], "e.csv: line 1 holds a carriage return that ends no line"),
    ("e.txt", b"Paris\rLyon\r", [], "e.txt: line 1 holds a carriage return that ends no line"),
    ("e.txt", b"Paris\rLyon\r", ["--normalise", "none"], "e.txt: line 1 holds a carriage return"),
    ("e.csv", b"name,id\nParis," + LONG + b"\n", [], "e.csv: line 2 holds a field longer than 131072"),
    ("e.tsv", b"name\tid\nParis\t" + LONG + b"\n", [], "e.tsv: line 2 holds a field longer than 131072"),
    ("e.jsonl", b'{"name": "a"}\n' + b"[" * 100000 + b"]" * 100000 + b"\n", [],
     "e.jsonl: line 2 is nested too deeply to be read as JSON"),
    ("e.jsonl", b'{"name": "a"}\n{"name": \n', [], "e.jsonl: line 2 is not JSON"),
    ("e.tsv", b"id\tlabel\n1\tx\n", [], "e.tsv: the header \\(id, label\\) has no column 'name'"),
    ("e.csv", b"name,id\nS\xe3o Paulo,1\n", [], "e.csv: line 2 is not valid UTF-8"),
    ("e.txt", b"Paris\n\xff\n", [], "e.txt: line 2 is not valid UTF-8"),
    ("e.txt", b"Paris\n\xff\n", ["--normalise", "none"], "e.txt: line 2 is not valid UTF-8"),
    ("missing.csv", None, [], "missing.csv: cannot read: No such file"),
    ("e.csv", GOOD, ["--payload-store", "no/such/folder/p.sqlite"],
     "no/such/folder/p.sqlite: cannot write the payload store"),
    ("e.csv", GOOD, ["--payload-store", "."], "\\.: cannot write the payload store"),
]


@pytest.mark.parametrize("name, content, options, message", CASES, ids=short_id)
def test_an_entity_file_or_store_that_cannot_be_loaded_is_one_line_and_status_2(
        tmp_path, name, content, options, message):
    if content is not None:
        (tmp_path / name).write_bytes(content)
    proc = scan(tmp_path, name, *options)
    assert proc.returncode == 2 and proc.stdout == "", failure(proc)
    assert "Traceback" not in proc.stderr, failure(proc)
    lines = proc.stderr.splitlines()
    assert len(lines) == 1, failure(proc)
    assert re.match("skorvel-scan: " + message, lines[0]), failure(proc)


@pytest.mark.parametrize("store", ["p%41.sqlite", "p#x.sqlite", "p?mode=rw.sqlite", "S\u00e3o p.sqlite"])
def test_a_store_of_any_name_gives_its_own_payloads(tmp_path, store):
    (tmp_path / "e.csv").write_bytes(GOOD)
    # The store a URI of the raw name would read instead.
    (tmp_path / "decoy.csv").write_bytes(b"name,id\nParis,decoy\n")
    for decoy in ("pA.sqlite", "p"):
        assert scan(tmp_path, "decoy.csv", "--payload-store", decoy).returncode == 0
    before = set(os.listdir(str(tmp_path)))
    proc = scan(tmp_path, "e.csv", "--spans", "--payload-store", store)
    assert proc.returncode == 0 and proc.stderr == "", failure(proc)
    assert [s["payload"] for s in json.loads(proc.stdout)["spans"]] == [{"id": "1"}]
    assert set(os.listdir(str(tmp_path))) == before | {store}

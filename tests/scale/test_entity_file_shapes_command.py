"""Entity files at their edges, through the command: rows without the names
column, blank names, a header and nothing more, an entity file of no
suffix that cannot be read to guess its format, a table on standard input;
and an option that is not a number. What loads scans on; what cannot is one
line naming the file and status 2."""
import json
import re

import pytest

from tests.support.processes import failure, run_program

DOCUMENT = "paris and lyon\n"


def scan(tmp_path, entities, options=(), stdin=None):
    (tmp_path / "d.txt").write_text(DOCUMENT)
    return run_program("skorvel_scan", ["-j", "1", "-q", "--spans", "--case", "ignore"] + list(options)
                       + [entities, "d.txt"], stdin=stdin, cwd=tmp_path)


# (entity file name, its content, options, [(entity, payload) found], warning)
LOADED = [
    ("e.csv", b"id,name\n7,Paris\n8,\n,\n\n9,Lyon\n", [],
     [("Paris", {"id": "7"}), ("Lyon", {"id": "9"})], None),
    ("e.csv", b"name,id\nLyon\n", [], [("Lyon", {})], None),  # a row short of its payload
    ("e.jsonl", b'{"name": "  ", "id": 0}\n\n{"name": "Lyon", "id": 1}\n', [],
     [("Lyon", {"id": 1})], None),
    ("e.csv", b"name,id\n", [], [], "e.csv holds no entity: nothing will be found"),
    ("e.csv", b"", [], [], "e.csv holds no entity: nothing will be found"),
    ("e.tsv", b"name\tid\n", [], [], "e.tsv holds no entity: nothing will be found"),
    ("entities", b"name\tid\nLyon\t2\n", ["--names-column", "name"], [("Lyon", {"id": "2"})],
     None),
    ("entities", b"id,name\n3,Paris\n", ["--names-column", "name"], [("Paris", {"id": "3"})],
     None),
]


@pytest.mark.parametrize("name, content, options, found, warning", LOADED)
def test_entity_files_that_load(tmp_path, name, content, options, found, warning):
    (tmp_path / name).write_bytes(content)
    proc = scan(tmp_path, name, options)
    assert proc.returncode == 0, failure(proc)
    assert proc.stderr.splitlines() == ([] if warning is None else ["skorvel-scan: warning: " + warning])
    [line] = [json.loads(line) for line in proc.stdout.splitlines()]
    assert [(s["entity"], s["payload"]) for s in line["spans"]] == found


# No suffix to go by: a names column makes it a table, TSV; else a list.
@pytest.mark.parametrize("options, stdin, found", [
    (["--names-column", "name"], "id\tname\n5\tLyon\n", [("Lyon", {"id": "5"})]),
    ([], "Lyon\n\nParis\n", [("Paris", {}), ("Lyon", {})]),
])
def test_entities_on_standard_input(tmp_path, options, stdin, found):
    proc = scan(tmp_path, "-", options, stdin=stdin)
    assert proc.returncode == 0, failure(proc)
    [line] = [json.loads(line) for line in proc.stdout.splitlines()]
    assert [(s["entity"], s["payload"]) for s in line["spans"]] == found


def make_folder(tmp_path, name):
    (tmp_path / name).mkdir()


# (what is made at the entity file's place, options, what stderr says)
REFUSED = [
    (b"id,name\n7,Paris\n8\n", "e.csv", [], "e.csv: line 3 has no 'name' column"),
    (b"id\tname\n7\tParis\n\t\t\n8\n", "e.tsv", [], "e.tsv: line 4 has no 'name' column"),
    (make_folder, "entities", ["--names-column", "name"], "entities: cannot read: Is a directory"),
    (make_folder, "e.csv", [], "e.csv: cannot read: Is a directory"),
    (b"Paris\n", "e.txt", ["--error-rate", "often"],
     "error: argument --error-rate: not a number: 'often'"),
]


def test_standard_input_cannot_hold_entities_and_a_document(tmp_path):
    proc = run_program("skorvel_scan", ["-", "-"], stdin="Paris\n", cwd=tmp_path)
    assert proc.returncode == 2 and proc.stdout == "", failure(proc)
    assert proc.stderr.splitlines()[-1] == ("skorvel-scan: error: standard input cannot hold both "
                                            "the entities and a document"), failure(proc)


@pytest.mark.parametrize("make, name, options, message", REFUSED)
def test_entity_files_and_options_that_are_refused(tmp_path, make, name, options, message):
    if callable(make):
        make(tmp_path, name)
    else:
        (tmp_path / name).write_bytes(make)
    proc = scan(tmp_path, name, options)
    assert proc.returncode == 2 and proc.stdout == "", failure(proc)
    assert "Traceback" not in proc.stderr, failure(proc)
    said = [line for line in proc.stderr.splitlines() if not line.startswith("usage:")]
    assert len(said) == 1 and re.match("skorvel-scan: " + message + "$", said[0]), failure(proc)

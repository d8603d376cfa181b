"""--save and saved finders as ENTITY_FILE: built once, a saved tagger or
gazetteer scans exactly as the list it was built from; one that cannot be
used is one line naming it, exit status 2."""
import re

import pytest

from tests.support.processes import assert_child_ok, failure
from tests.support.scan_command import make_tree, quiet_command

pytestmark = pytest.mark.slow

LIST = ("New York\nNew York City\nYork\nSt. Louis\nMcDonald's\nParis\nA  B\nRio de Janeiro\n"
        "S\u00e3o Paulo\n")
TSV = ("name\tid\tkind\nNew York\t1\tcity\nNew York\t2\tstate\nYork\t3\tcity\nSt. Louis\t4\tcity\n"
       "Paris\t5\tcity\n")
TEXTS = {
    "a.txt": "From New York City to St.Louis, then (Paris) and york.\n",
    "b.txt": "MCDONALD'S in S\u00e3o Paulo; rio de janeiro; a  b\n" * 3,
    "c.txt": "nothing here\n",
    "d.txt": "new york " * 400 + "\n",  # more than one task at -j 2
}


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    return make_tree(tmp_path_factory.mktemp("saved"), {"list.txt": LIST, "names.tsv": TSV}, TEXTS)


command = quiet_command


# (entity file, options the finder is built with, scan options, the saved form's first bytes)
SAVED = [
    ("list.txt", [], [], b"SKVTAGR\n"),
    ("list.txt", [], ["--spans", "--counts"], b"SKVTAGR\n"),
    ("list.txt", ["--normalise", "none", "--case", "ignore"], [], b"SKVGAZT\n"),
    ("list.txt", ["--normalise", "none", "--case", "ignore", "--collapse-whitespace"], [],
     b"SKVGAZT\n"),
    ("list.txt", ["--normalise", "none"], ["--spans"], b"SKVTAGR\n"),
    ("list.txt", ["--normalise", "casefold,accents", "--window", "2"], ["--overlap", "longest"],
     b"SKVTAGR\n"),
    ("names.tsv", [], ["--spans"], b"SKVTAGR\n"),
    ("names.tsv", ["--bloom-only", "--error-rate", "0.01"], ["--counts"], b"SKVTAGR\n"),
    ("names.tsv", ["--names-column", "kind", "--format", "tsv"], ["--spans"], b"SKVTAGR\n"),
]


@pytest.mark.parametrize("entities, build, scan, magic", SAVED)
def test_a_saved_file_scans_as_the_list_it_was_built_from(tree, tmp_path, entities, build, scan,
                                                          magic):
    saved = tmp_path / "finder.skv"
    made = command(tree, "--save", saved, *(build + scan + [entities]))
    assert made.returncode == 0 and made.stdout == b"", failure(made)
    assert saved.read_bytes()[:8] == magic
    for jobs in ("1", "2"):
        source = command(tree, "-j", jobs, *(build + scan + [entities, "docs"]))
        loaded = command(tree, "-j", jobs, *(scan + [saved, "docs"]))
        assert source.returncode == 0, failure(source)
        assert loaded.returncode == 0, failure(loaded)
        # What the list puts out of reach was warned about when it was saved.
        assert loaded.stdout == source.stdout and loaded.stderr == b""
        assert loaded.stdout.count(b"\n") == len(TEXTS)


def test_the_normalisation_a_tagger_was_saved_with_may_be_named_again(tree, tmp_path):
    saved = tmp_path / "t.skv"
    assert command(tree, "--save", saved, "--normalise", "nfkc,punctuation", "list.txt").returncode == 0
    source = command(tree, "--normalise", "nfkc,punctuation", "list.txt", "docs")
    again = command(tree, "--normalise", "punctuation,nfkc", saved, "docs")
    assert again.returncode == 0 and again.stdout == source.stdout, failure(again)


def test_save_replaces_a_file_only_when_built(tree, tmp_path):
    saved = tmp_path / "t.skv"
    saved.write_bytes(b"old")
    saved.chmod(0o640)
    bad = tmp_path / "bad.txt"
    bad.write_bytes(b"Paris\n\xff\n")
    proc = command(tree, "--save", saved, bad)
    assert proc.returncode == 2 and saved.read_bytes() == b"old", failure(proc)
    assert command(tree, "--save", saved, "list.txt").returncode == 0
    assert saved.read_bytes()[:8] == b"SKVTAGR\n" and saved.stat().st_mode & 0o777 == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.txt", "t.skv"]  # no temporary left


def _damaged(data):
    return data[:-1] + bytes([data[-1] ^ 1])


# (what is done to the saved tagger, scan options, what stderr says after "skorvel-scan: ")
REFUSED = [
    (_damaged, [], r"SAVED: saved tagger: damaged \(its check value does not match"),
    (lambda data: data[:40], [], r"SAVED: saved tagger: damaged"),
    (lambda data: data[:8], [], r"SAVED: saved tagger: damaged \(cut short: 8 bytes\)"),
    (None, ["--normalise", "none"], r"SAVED: this tagger was built with normalisation "
                                    r"'punctuation' and cannot be used with 'none'"),
    (None, ["--error-rate", "0.01", "--bloom-only"],
     r"SAVED is a saved tagger: --bloom-only --error-rate decide how one is built"),
    (None, ["--names-column", "id"], r"SAVED is a saved tagger: --names-column decides"),
]


def assert_refused(proc, saved, message):
    """One line on standard error, `message` with SAVED for the file, and status 2."""
    assert proc.returncode == 2 and proc.stdout == b"", failure(proc)
    said = proc.stderr.decode("utf-8").splitlines()
    assert len(said) == 1 and re.match("skorvel-scan: " + message.replace("SAVED", re.escape(
        str(saved))), said[0]), failure(proc)


@pytest.mark.parametrize("change, options, message", REFUSED)
def test_a_saved_tagger_that_cannot_be_used_is_one_line_and_status_2(tree, tmp_path, change,
                                                                    options, message):
    saved = tmp_path / "t.skv"
    assert command(tree, "--save", saved, "names.tsv").returncode == 0
    if change is not None:
        saved.write_bytes(change(saved.read_bytes()))
    assert_refused(command(tree, *(options + [saved, "docs"])), saved, message)


@pytest.mark.parametrize("change, options, message", [
    (_damaged, [], r"SAVED: corrupt saved gazetteer: check value mismatch"),
    (None, ["--spans"], r"SAVED is a saved gazetteer, with no normalisation, spellings or "
                        r"payloads: --spans needs a saved tagger"),
    (None, ["--normalise", "punctuation"], r"SAVED is a saved gazetteer.*--normalise punctuation"),
    (None, ["--case", "smart"], r"SAVED is a saved gazetteer.*--case smart needs a saved tagger"),
])
def test_a_saved_gazetteer_that_cannot_be_used_is_one_line_and_status_2(tree, tmp_path, change,
                                                                       options, message):
    saved = tmp_path / "g.skv"
    assert command(tree, "--save", saved, "--normalise", "none", "--case", "ignore",
                   "list.txt").returncode == 0
    if change is not None:
        saved.write_bytes(change(saved.read_bytes()))
    assert_refused(command(tree, *(options + [saved, "docs"])), saved, message)


def test_a_gazetteer_saved_by_the_scanner_is_an_entity_file(tree, tmp_path):
    saved = tmp_path / "g.skv"
    assert_child_ok("from skorvel_scanner import Gazetteer\n"
                    "Gazetteer.from_entities(open(%r).read().splitlines(), 0.001, True).save(%r)"
                    % (str(tree / "list.txt"), str(saved)))
    source = command(tree, "--normalise", "none", "--case", "ignore", "list.txt", "docs")
    loaded = command(tree, saved, "docs")
    assert loaded.returncode == 0 and loaded.stdout == source.stdout, failure(loaded)


@pytest.mark.parametrize("args, message", [
    (["--save", "t.skv", "list.txt", "docs"], "--save builds and saves the finder without scanning"),
    (["--save", "t.skv", "-o", "out", "list.txt"], "--save writes the finder to its own FILE"),
])
def test_save_with_what_it_does_not_do_is_a_usage_error(tree, args, message):
    proc = command(tree, *args)
    assert proc.returncode == 2 and message.encode() in proc.stderr, failure(proc)
    assert not (tree / "t.skv").exists()

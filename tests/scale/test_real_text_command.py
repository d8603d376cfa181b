"""skorvel-scan on prose: the default normalisation, payload columns, spans,
counts and overlap, and the same JSON lines from the command, its workers
and the cluster task."""
import pickle

import pytest

import skorvel_scan
from skorvel_scan.annotator import Annotator
from skorvel_scan.sources import read_sources
from skorvel_scan.tagger import Tagger
from tests.support.scan_command import json_lines, scan

pytestmark = pytest.mark.slow

PLACES = "name\tid\tlabel\nParis\t2988507\tGPE\nNew York\t5128581\tGPE\nYork\t2633352\tGPE\n" \
         "St. Louis\t4407066\tGPE\nSaint Louis\t4407066\tGPE\nMcDonald's\tQ38076\tORG\n"
TEXTS = ["I flew from Paris, via New York (JFK).\n",
         "\u201cSt Louis\u201d and saint-louis; McDONALD'S in york.\n",
         "Nothing here, Parisian.\n"]


@pytest.fixture
def files(tmp_path):
    entities = tmp_path / "places.tsv"
    entities.write_text(PLACES, encoding="utf-8")
    paths = []
    for i, text in enumerate(TEXTS * 4):
        path = tmp_path / ("%02d.txt" % i)
        path.write_text(text, encoding="utf-8")
        paths.append(str(path))
    return str(entities), paths


def test_default_scan_finds_names_beside_punctuation_with_payloads(files):
    entities, paths = files
    done = scan(["--spans", "--counts", "-j", "1", entities] + paths[:3], plain=False)
    assert done.returncode == 0, done.stderr
    first, second, third = json_lines(done.stdout)
    assert first["entities"] == ["New York", "Paris", "York"]
    assert [(s["start"], s["end"], s["text"], s["entity"], s["payload"]["id"]) for s in first["spans"]] == [
        (12, 17, "Paris", "Paris", "2988507"), (23, 31, "New York", "New York", "5128581"),
        (27, 31, "York", "York", "2633352")]
    assert first["counts"] == {"New York": 1, "Paris": 1, "York": 1}
    # The default case policy: capitals of the entity are capitals in the
    # text ("saint-louis" and "york" are not Saint Louis and York).
    assert second["entities"] == ["McDonald's", "St. Louis"]
    assert [(s["text"], s["payload"]["label"]) for s in second["spans"]] == [
        ("St Louis", "GPE"), ("McDONALD'S", "ORG")]
    assert TEXTS[1][second["spans"][0]["start"]:second["spans"][0]["end"]] == "St Louis"
    assert third == {"name": paths[2], "entities": [], "spans": [], "counts": {}}
    plain = json_lines(scan(["--normalise", "none", entities] + paths[:1]).stdout)
    assert plain[0]["entities"] == ["New York", "York"]  # not "Paris,"


def test_longest_overlap_and_the_same_lines_from_workers_and_cluster_tasks(files, tmp_path):
    entities, paths = files
    args = ["--spans", "--counts", "--overlap", "longest", "--normalise", "punctuation,casefold"]
    one = scan(args + ["-j", "1", entities] + paths)
    store = str(tmp_path / "payloads.sqlite")
    many = scan(args + ["-j", "3", "--payload-store", store, entities] + paths)
    assert one.returncode == many.returncode == 0, (one.stderr, many.stderr)
    assert one.stdout == many.stdout
    assert [s["text"] for s in json_lines(one.stdout)[0]["spans"]] == ["Paris", "New York"]
    tagger = Tagger.from_sources(read_sources(entities), "punctuation,casefold")
    shipped = pickle.dumps(Annotator(tagger, True, "longest", True))
    lines = b"".join(skorvel_scan.json_lines_of_files(paths[i:i + 5], shipped)
                     for i in range(0, len(paths), 5))
    assert lines == one.stdout


@pytest.mark.parametrize("args, message", [
    (["--normalise", "punctuation,upper"], "unknown normalisation 'upper'"),
    (["--normalise", "none,casefold"], '"none" cannot be combined'),
    (["--names-column", "title"], "no column 'title'"),
])
def test_bad_real_text_options_are_refused(files, args, message):
    entities, paths = files
    done = scan(args + [entities] + paths[:1], plain=False)
    assert done.returncode == 2
    assert message in done.stderr.decode("utf-8")


def test_help_states_the_default_normalisation():
    out = scan(["--help"]).stdout.decode("utf-8")
    assert "(default: punctuation, for prose)" in out

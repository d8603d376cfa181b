"""Packed results (the cluster tools' and a document's pieces') give back
every name as it was, whatever characters it holds: a name that holds the
packing's own separator never moves onto another text."""
import json

import pytest

from tests.support.processes import run_program

# The separator (a line feed) and its neighbours, NUL, a lone surrogate,
# and names that are only the separator or empty.
NAMES = ["New\nYork", "\n", "\n\n", "a\r\nb", "Car\rriage", "N\0L", "\ud800x", "", "Paris",
         "\nlead", "trail\n"]


@pytest.mark.parametrize("found", [
    [set(NAMES)],
    [{"New\nYork"}, {"Paris"}, {"Paris", "Rome"}],
    [set(), {"\n"}, set(), {""}, {"", "\n"}],
    [{"x\ny"}, set(), {"x", "y"}],
    [{"\n"}],
    [{""}],
])
def test_names_holding_any_character_come_back_in_their_own_sets(found):
    import skorvel_scan
    assert skorvel_scan.unpack_found(skorvel_scan.cluster.pack_found(found)) == found


def test_names_and_their_order_survive_join_and_split():
    from skorvel_scan.cluster import join_names, split_names
    for names in ([], [""], ["\n"], NAMES, NAMES[::-1], ["a", "b\nc", "d"]):
        text, apart = join_names(names)
        assert split_names(text, apart, len(names)) == names, names
    # The usual case needs nothing kept apart.
    assert join_names(["Paris", "Rome"]) == ("Paris\nRome", ())


def annotator_of(names):
    from skorvel_scan import Tagger
    from skorvel_scan.annotator import Annotator
    return Annotator(Tagger.from_sources([(n, {}) for n in names], "punctuation"))


def test_a_finder_whose_names_hold_line_feeds_packs_each_text_apart():
    import skorvel_scan
    finder = annotator_of(["New\nYork", "Paris", "Rome", "Car\rriage", "N\0L"])
    texts = ["New York", "Paris", "Paris Rome", "", "Car riage N\0L"]
    want = skorvel_scan.cluster.find_in_texts(texts, finder)
    assert want[0] == {"New\nYork"} and want[4] == {"Car\rriage", "N\0L"}
    assert skorvel_scan.unpack_found(skorvel_scan.find_in_texts_packed(texts, finder)) == want


def test_a_documents_pieces_keep_names_holding_line_feeds(tmp_path):
    """A document over a task's size, cut into pieces at -j 2, gives the
    lines of the one scanned whole at -j 1."""
    entities = tmp_path / "entities.jsonl"
    entities.write_text("".join(json.dumps({"name": n}) + "\n"
                                for n in ["New\nYork", "Paris", "Ro\rme", "Zero\0Point"]),
                        encoding="utf-8")
    document = tmp_path / "big.txt"
    document.write_bytes(b"Paris New York " * 3000 + b"Zero\0Point Ro me " * 3000)
    lines = []
    for jobs in ("1", "2"):
        proc = run_program("skorvel_scan", ["-j", jobs, "--normalise", "punctuation",
                                            str(entities), str(document)], timeout=120)
        assert proc.returncode == 0 and proc.stderr == "", proc.stderr
        lines.append([json.loads(line) for line in proc.stdout.splitlines()])
    assert lines[0] == lines[1]
    assert lines[0][0]["entities"] == ["New\nYork", "Paris", "Ro\rme", "Zero\0Point"]

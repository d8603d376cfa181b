"""What the Tagger is built from: entity files, each row kept however the
file ends and every malformed one refused with its file, line and fault,
and the sources given in code, names or (name, payload) pairs and nothing
else."""
import pytest

from skorvel_scan.errors import ScanError
from skorvel_scan.sources import read_sources
from skorvel_scan.tagger import Tagger
from tests.support.params import short_id

# (suffix, the rows Paris and New York as the format writes them)
FORMATS = {
    "lines": (".txt", ["Paris", "New York"]),
    "tsv": (".tsv", ["name\tid", "Paris\t1", "New York\t2"]),
    "csv": (".csv", ["name,id", "Paris,1", '"New York",2']),
    "jsonl": (".jsonl", ['{"name": "Paris", "id": "1"}', '{"name": "New York", "id": "2"}']),
}
ENDINGS = {
    "final line feed": lambda rows: "\n".join(rows) + "\n",
    "no final line feed": lambda rows: "\n".join(rows),
    "CRLF": lambda rows: "\r\n".join(rows) + "\r\n",
    "CRLF, none final": lambda rows: "\r\n".join(rows),
    "final blank line": lambda rows: "\n".join(rows) + "\n\n",
    "final blank CRLF line": lambda rows: "\r\n".join(rows) + "\r\n\r\n",
}


@pytest.mark.parametrize("ending", sorted(ENDINGS))
@pytest.mark.parametrize("fmt", sorted(FORMATS))
def test_the_last_row_is_kept_however_the_file_ends(tmp_path, fmt, ending):
    suffix, rows = FORMATS[fmt]
    path = tmp_path / ("e" + suffix)
    path.write_bytes(ENDINGS[ending](rows).encode("utf-8"))
    got = read_sources(str(path))
    assert [name for name, _ in got] == ["Paris", "New York"]
    assert [p for _, p in got] == ([{}, {}] if fmt == "lines" else [{"id": "1"}, {"id": "2"}])
    tagger = Tagger.from_sources(got)
    assert [s.entity for s in tagger.spans("from Paris to New York")] == ["Paris", "New York"]


LONG = "x" * 131073
DEEP = "[" * 100000 + "]" * 100000


@pytest.mark.parametrize("suffix, content, message", ids=short_id, argvalues=[
    # A quote left open, in a row, in the header, after a quoted line break.
    (".csv", 'name,id\nParis,1\n"Lyon,2\nRome,3\n', "line 3 opens a quoted field that is never closed"),
    (".csv", '"name,id\nParis,1\n', "line 1 opens a quoted field that is never closed"),
    (".csv", 'name,id\n"a\nb",1\n"c,2\nd,3', "line 4 opens a quoted field that is never closed"),
    (".csv", 'name,id\n"Pa"ris,1\n', r"line 2 cannot be read \("),
    # Old Mac line endings: one line of carriage returns.
    (".csv", "name,id\rParis,1\rLyon,2\r", "line 1 holds a carriage return that ends no line"),
    (".tsv", "name\tid\nParis\t1\rLyon\t2\n", "line 2 holds a carriage return that ends no line"),
    (".txt", "Paris\rLyon\rRome\r", "line 1 holds a carriage return that ends no line"),
    (".txt", "Paris\r\nLyon\r\nRome\rNice\r\n", "line 3 holds a carriage return that ends no line"),
    (".jsonl", '{"name": "a"}\n{"name": "b"}\r{"name": "c"}\r', "line 2 holds a carriage return"),
    (".csv", "name,id\nParis,%s\n" % LONG, "line 2 holds a field longer than 131072 characters"),
    (".tsv", "name\tid\nParis\t1\n%s\t2\n" % LONG, "line 3 holds a field longer than 131072"),
    (".jsonl", '{"name": "a"}\n%s\n' % DEEP, "line 2 is nested too deeply to be read as JSON"),
    (".jsonl", '{"name": "a"}\n{"name": %s}\n' % DEEP, "line 2 is nested too deeply"),
])
def test_a_malformed_entity_file_is_refused_with_its_line(tmp_path, suffix, content, message):
    path = str(tmp_path / ("e" + suffix))
    with open(path, "w", encoding="utf-8", newline="") as fh:
        fh.write(content)
    with pytest.raises(ScanError) as caught:
        read_sources(path)
    assert str(caught.value).startswith(path + ": line ")
    assert caught.match(message)


WANTED = "give names \\(str\\) or \\(name, payload\\) pairs"


@pytest.mark.parametrize("sources, expected", [
    (["NY"], [("NY", {})]),
    (["Paris", "New York"], [("Paris", {}), ("New York", {})]),
    (iter([("Paris", {"id": 1}), ("Lyon", None)]), [("Paris", {"id": 1}), ("Lyon", None)]),
    # Mixed: names, tuples and lists of two.
    (["Paris", ("Lyon", {"id": 2}), ["Rome", None]],
     [("Paris", {}), ("Lyon", {"id": 2}), ("Rome", None)]),
    ([], []),
])
def test_sources_are_names_or_name_payload_pairs(sources, expected):
    tagger = Tagger.from_sources(sources)
    text = "NY Paris New York Lyon Rome"
    assert [(s.entity, s.payload) for s in tagger.spans(text)] == expected


@pytest.mark.parametrize("sources, message", [
    ([{"name": "Paris"}], "source 0 is {'name': 'Paris'}, of type dict: " + WANTED),
    (["Paris", ("New York",)], "source 1 is \\('New York',\\), of type tuple"),
    ([("Paris", {}, "x")], "source 0 is .*, of type tuple"),
    ([("Paris", "GPE")], "source 0 is \\('Paris', 'GPE'\\)"),
    ([(b"Paris", {})], "source 0 is \\(b'Paris', \\{\\}\\)"),
    ([None], "source 0 is None, of type NoneType"),
    ([("x" * 200, "GPE")], "source 0 is \\('xxx+\\.\\.\\., of type tuple"),
    ("Paris", "sources is a str: give a list or an iterable of names"),
    ({"Paris": {}}, "sources is a dict"),
])
def test_other_sources_are_refused_saying_what_is_wanted(sources, message):
    with pytest.raises(TypeError, match=message):
        Tagger.from_sources(sources)


def test_texts_keyed_in_place_of_the_names_match_them_one_for_one():
    tagger = Tagger.from_sources(["New-York"], keyed_as=["new york"])
    assert [s.entity for s in tagger.spans("to New York")] == ["New-York"]
    with pytest.raises(ValueError, match="keyed_as gives 2 texts for 1 sources"):
        Tagger.from_sources(["Paris"], keyed_as=["paris", "lyon"])
    with pytest.raises(TypeError, match="keyed_as: every text must be a str"):
        Tagger.from_sources(["Paris"], keyed_as=[b"paris"])

"""build_file, with a stand-in for the native writer (tests.support.gazetteer_files):
the run files it makes from pieces of an entity file hold, merged, every
key's rows as Tagger.from_sources keys and keeps them from the same file,
wherever the file is cut and on any number of workers; a file that cannot
be read is named with its line, as reading it whole names it, and a build
that fails leaves nothing behind."""
import json
import os
import stat

import pytest
import skorvel_scanner

from skorvel_scan.errors import ScanError
from skorvel_scan.gazetteer_file import build as building
from skorvel_scan.gazetteer_file import build_file
from skorvel_scan.gazetteer_file.rows import FORMAT, RowReader
from skorvel_scan.sources import read_sources
from skorvel_scan.tagger import Tagger
from tests.support.gazetteer_files import StandInWriter

BOM = "\ufeff"
FILES = {
    "lines": (BOM + "New York\nParis\n  \nnew york\n...\n" + BOM + "London\nSt. Louis\r\n"
              "Rio de Janeiro is big\nnew-york\n\u0130stanbul\nS\u00e3o Paulo"),
    "tsv": ("name\tid\tlabel\r\n" "New York\t5128581\tcity\n" "Paris\t7\n" "\t9\tnone\n"
            "new york\t007\tstate\n" "...\t1\tx\n" + BOM + "London\t2\tcity\n"
            "St. Louis\t3\t\n" "Rio de Janeiro is big\t4\tcity\n" "New York\t5128581\tcity"),
    "csv": ('id,name,label\n5128581,New York,city\n7,"Paris, France","a ""quoted""\nlabel"\n'
            ',,\n8,new york,\n9,...,x\n10,"S\u00e3o\nPaulo",city\n11,New York,again\n'),
    "jsonl": ('{"name": "New York", "id": 5128581}\n\n{"name": "Paris", "x": [1, {"y": null}]}\n'
              '{"name": "new york"}\n{"name": "...", "id": 1}\n{"name": "  "}\n'
              '{"id": "2", "name": "St. Louis", "n": NaN}\n{"name": "New York", "id": "5128581"}'),
}
SUFFIX = {"lines": ".txt", "tsv": ".tsv", "csv": ".csv", "jsonl": ".jsonl"}


@pytest.fixture
def writer(monkeypatch):
    stand_in = StandInWriter()
    monkeypatch.setattr(skorvel_scanner, "write_gazetteer_file", stand_in, raising=False)
    return stand_in


def entity_file(folder, fmt, text=None):
    """The entity file of `text` (str or bytes; FILES[fmt] by default)."""
    path = os.path.join(str(folder), "entities" + SUFFIX[fmt])
    text = FILES[fmt] if text is None else text
    with open(path, "wb") as fh:
        fh.write(text if isinstance(text, bytes) else text.encode("utf-8"))
    return path


def built_rows(writer):
    meta = json.loads(writer.meta.decode("utf-8"))
    reader = RowReader(meta["columns"])
    return meta, dict((key, reader.decode(key, blob)) for key, blob in writer.blobs.items())


def expected(path, normalise="punctuation", window=None, collapse=False):
    tagger = Tagger.from_sources(read_sources(path, collapse=collapse), normalise, window=window)
    return dict((key, list(rows)) for key, rows in tagger.payloads.by_key.items()), tagger.skipped


def cut_at(monkeypatch, size):
    monkeypatch.setattr(building, "PIECE_BYTES", size)
    monkeypatch.setattr(building, "PIECE_ROWS", size)


WORKERS = [1, pytest.param(2, marks=pytest.mark.slow)]


@pytest.mark.parametrize("workers", WORKERS)
@pytest.mark.parametrize("piece", [1, 13, 1 << 20])
@pytest.mark.parametrize("fmt", sorted(FILES))
def test_every_key_holds_the_rows_of_reading_the_file_whole(tmp_path, monkeypatch, writer, fmt,
                                                            piece, workers):
    path = entity_file(tmp_path, fmt)
    cut_at(monkeypatch, piece)
    built = build_file(path, str(tmp_path / "out.skg"), workers=workers)
    meta, rows = built_rows(writer)
    want, skipped = expected(path)
    assert rows == want
    assert (built["rows"], built["skipped"], meta["skipped"]) == (
        sum(map(len, want.values())), skipped, skipped)
    # Every line its own piece: a key's rows come from several runs.
    if piece == 1 and fmt != "csv":
        assert len(writer.runs) == len(FILES[fmt].splitlines()) - (fmt == "tsv")
    assert sorted(os.listdir(str(tmp_path))) == sorted([os.path.basename(path), "out.skg"])


@pytest.mark.parametrize("normalise, window, collapse", [
    ("none", None, False), ("punctuation", 2, False), ("casefold,accents", 1, True),
    ("nfkc,casefold,accents,punctuation", None, True),
])
def test_the_keys_follow_the_normalisation_window_and_spacing(tmp_path, monkeypatch, writer,
                                                              normalise, window, collapse):
    text = FILES["tsv"] + "\nS\u00e3o  \u2460 Paulo\t5\tx\n\ufb01ne\t6\tx\nOF\t7\tx\n"
    path = entity_file(tmp_path, "tsv", text)
    cut_at(monkeypatch, 5)
    build_file(path, str(tmp_path / "out.skg"), normalise=normalise, window=window,
               collapse=collapse, case="exact", error_rate=0.01, workers=1)
    meta, rows = built_rows(writer)
    assert (rows, meta["skipped"]) == expected(path, normalise, window, collapse)
    assert dict((k, meta[k]) for k in ("rows", "columns", "normalisation", "case", "error_rate")) == {
        "rows": FORMAT, "columns": ["id", "label"], "case": "exact", "error_rate": 0.01,
        "normalisation": normalise}


def test_a_names_column_and_a_format_named(tmp_path, monkeypatch, writer):
    path = os.path.join(str(tmp_path), "places.data")
    with open(path, "w") as fh:
        fh.write("id\ttitle\n1\tParis\n2\tNew York\n3\tParis\n")
    cut_at(monkeypatch, 1)
    build_file(path, str(tmp_path / "out.skg"), names_column="title", fmt="tsv", workers=1)
    meta, rows = built_rows(writer)
    assert rows == {"paris": [("Paris", {"id": "1"}), ("Paris", {"id": "3"})],
                    "new york": [("New York", {"id": "2"})]}
    assert meta["columns"] == ["id"]


BAD = [
    ("lines", b"Paris\nLon\xffdon\n", "line 2 is not valid UTF-8"),
    ("tsv", b"name\tid\nParis\t1\nRome\t\xff\n", "line 3 is not valid UTF-8"),
    ("lines", "Paris\nNew\rYork\nRome\n", "line 2 holds a carriage return"),
    ("tsv", "id\tname\n1\tParis\n\t\n2\tRome\n3\n", "line 5 has no 'name' column"),
    ("tsv", "id\tlabel\n1\tParis\n", "has no column 'name'"),
    ("tsv", "name\tid\nParis\t1\nRome\t2\nOslo\t3\r4\n", "line 4 holds a carriage return"),
    ("csv", 'name,id\nParis,1\n"Rome,2\n', "line 3 opens a quoted field"),
    ("jsonl", '{"name": "Paris"}\n\n{"name": "Rome"}\n{"name": 3}\n', "line 4 has no string"),
    ("jsonl", '{"name": "Paris"}\n{"name": "Rome"\n', "line 2 is not JSON"),
]


@pytest.mark.parametrize("workers", WORKERS)
@pytest.mark.parametrize("fmt, text, message", BAD)
def test_what_cannot_be_read_is_named_by_line_and_nothing_is_left(tmp_path, monkeypatch, writer,
                                                                  fmt, text, message, workers):
    path = entity_file(tmp_path, fmt, text)
    with pytest.raises(ScanError) as whole:
        read_sources(path)
    assert message in str(whole.value)
    cut_at(monkeypatch, 1)
    with pytest.raises(ScanError) as caught:
        build_file(path, str(tmp_path / "out.skg"), workers=workers)
    assert str(caught.value) == str(whole.value)
    assert os.listdir(str(tmp_path)) == [os.path.basename(path)]


def test_a_failed_write_leaves_nothing_and_the_old_file_as_it_was(tmp_path, monkeypatch):
    def refused(path, inputs, meta, error_rate, threads=1):
        with open(path, "wb") as fh:
            fh.write(b"half")
        raise ValueError("%s: not sorted" % inputs[0])
    monkeypatch.setattr(skorvel_scanner, "write_gazetteer_file", refused, raising=False)
    path = entity_file(tmp_path, "lines")
    out = tmp_path / "out.skg"
    out.write_bytes(b"old")
    with pytest.raises(ScanError, match="out.skg: cannot build the gazetteer file: .*not sorted"):
        build_file(path, str(out), workers=1)
    assert sorted(os.listdir(str(tmp_path))) == [os.path.basename(path), "out.skg"]
    assert out.read_bytes() == b"old"


def test_the_file_replaced_keeps_its_mode_and_a_folder_is_refused(tmp_path, writer):
    path = entity_file(tmp_path, "lines")
    out = tmp_path / "out.skg"
    out.write_bytes(b"old")
    os.chmod(str(out), 0o640)
    build_file(path, str(out), workers=1)
    assert out.read_bytes() == b"stand-in" and stat.S_IMODE(os.stat(str(out)).st_mode) == 0o640
    with pytest.raises(ScanError, match="is a regular file, and this is a folder"):
        build_file(path, str(tmp_path), workers=1)


@pytest.mark.parametrize("options, error, message", [
    ({"case": "loud"}, ValueError, "case must be one of"),
    ({"normalise": "loud"}, ScanError, "unknown normalisation"),
    ({"fmt": "xml"}, ScanError, "unknown entity file format"),
    ({"window": 0}, ValueError, "window must be"),
    ({"error_rate": 1.0}, ValueError, "error_rate must be"),
])
def test_bad_options_are_refused_before_anything_is_made(tmp_path, writer, options, error,
                                                         message):
    path = entity_file(tmp_path, "lines")
    with pytest.raises(error, match=message):
        build_file(path, str(tmp_path / "out.skg"), **options)
    assert os.listdir(str(tmp_path)) == [os.path.basename(path)]

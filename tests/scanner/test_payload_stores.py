"""The SQLite payload store: any file name is the file it names, and a store
that is damaged, of another layout or another version is refused by name
instead of answering wrongly or raising SQLite's own errors."""
import os
import sqlite3

import pytest

from skorvel_scan.errors import ScanError
from skorvel_scan.payloads import SqlitePayloads
from skorvel_scan.tagger import Tagger

SOURCES = [("Paris", {"id": "ours"}), ("New York", {"id": "ours too"})]
TEXT = "from Paris to New York"


def payloads_found(tagger):
    return [s.payload["id"] for s in tagger.spans(TEXT)]


# (store name, the other store a URI read of the raw name would open)
@pytest.mark.parametrize("name, decoy", [
    ("p%41.sqlite", "pA.sqlite"),          # a percent escape
    ("p%2541.sqlite", "p%41.sqlite"),
    ("p#x.sqlite", "p"),                   # a fragment
    ("p?mode=rw.sqlite", "p"),             # a query
    ("p?mode=ro&x#.sqlite", "p"),
    ("p x.sqlite", None),
    ("p%.sqlite", None),                   # a lone percent
    ("S\u00e3o \u6771\u4eac.sqlite", None),
])
def test_a_store_is_the_file_its_path_names(tmp_path, name, decoy):
    if decoy is not None:
        Tagger.from_sources([("Paris", {"id": "decoy"}), ("New York", {"id": "decoy"})],
                            store=str(tmp_path / decoy))
    before = set(os.listdir(str(tmp_path)))
    path = str(tmp_path / name)
    tagger = Tagger.from_sources(SOURCES, store=path)
    assert payloads_found(tagger) == ["ours", "ours too"]
    assert Tagger.from_bytes(tagger.to_bytes()).spans(TEXT) == tagger.spans(TEXT)
    # No stray file beside it, and what was there is left as it was.
    assert set(os.listdir(str(tmp_path))) == before | {name}


def store_of(path):
    Tagger.from_sources(SOURCES, store=path)
    with open(path, "rb") as fh:
        return fh.read()


def rewritten(path, data):
    with open(path, "wb") as fh:
        fh.write(data)


def other_table(path):
    os.remove(path)
    connection = sqlite3.connect(path)
    connection.execute("PRAGMA application_id=%d" % 0x534b5650)
    connection.execute("PRAGMA user_version=1")
    connection.execute("CREATE TABLE entity (key TEXT, value TEXT)")
    connection.commit()
    connection.close()


def pragma(setting):
    def change(path):
        connection = sqlite3.connect(path)
        connection.execute("PRAGMA " + setting)
        connection.commit()
        connection.close()
    return change


def zeroed_pages(path):
    data = bytearray(store_of(path))
    data[4096:] = bytes(len(data) - 4096)
    rewritten(path, bytes(data))


DAMAGES = {
    "not a database": (lambda path: rewritten(path, b"no store here\n" * 300),
                       "not a payload store, or a damaged one"),
    "empty": (lambda path: rewritten(path, b""), "not a payload store of this program"),
    "cut short": (lambda path: rewritten(path, store_of(path)[:5000]), "damaged"),
    "pages zeroed": (zeroed_pages, "damaged"),
    "another table": (other_table, "another version .* columns key, value"),
    "another program's": (pragma("application_id=7"), "not a payload store of this program"),
    "a newer version": (pragma("user_version=2"), r"another version \(2"),
    "an older build": (pragma("application_id=0"), "built by an older version"),
}


@pytest.mark.parametrize("damage", sorted(DAMAGES))
def test_a_bad_store_is_refused_by_name(tmp_path, damage):
    make, message = DAMAGES[damage]
    path = str(tmp_path / "p.sqlite")
    saved = Tagger.from_sources(SOURCES, store=path).to_bytes()
    make(path)
    store = SqlitePayloads(path)
    with pytest.raises(ScanError) as caught:
        store.check()
        store.lookup(["paris", "new york"])
    assert str(caught.value).startswith(path + ": ")
    assert caught.match(message)
    # A saved tagger whose store went bad says so, loaded or at its first scan.
    with pytest.raises(ScanError, match="^%s: " % path):
        Tagger.from_bytes(saved).spans(TEXT)


def test_a_store_that_cannot_be_written_is_named_and_leaves_nothing(tmp_path):
    path = str(tmp_path / "missing" / "p.sqlite")
    with pytest.raises(ScanError, match="^%s: cannot write the payload store" % path):
        Tagger.from_sources(SOURCES, store=path)
    # A payload JSON cannot hold stops the build half-way.
    with pytest.raises(TypeError):
        Tagger.from_sources([("Paris", {"at": {1, 2}})], store=str(tmp_path / "p.sqlite"))
    assert os.listdir(str(tmp_path)) == []

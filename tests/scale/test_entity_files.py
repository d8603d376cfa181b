"""Entity files are read in blocks of whole lines: whatever the block size,
the entities, the byte-order mark and the line named for bad UTF-8 are
those of reading line by line."""
import io

import pytest

from skorvel_scan import ScanError, entities

CASES = [
    b"",
    b"Paris\n",
    b"Paris",                                   # no final line feed
    b"\xef\xbb\xbfParis\r\nNew York\r\n",       # a byte-order mark, CRLF
    b"\n\n  \nS\xc3\xa3o Paulo\n\n\xe6\x9d\xb1\xe4\xba\xac\nNew  York\t\n",
    b"a\n" * 40 + b"a very long line that no block holds whole\n",
    b"Paris\n\xef\xbb\xbfNew York\n",           # a mark inside the file stays
    b"Paris\r\nLyon\r\nRome\r",                  # a carriage return ends the file
]


def by_line(data, collapse):
    found = []
    for number, raw in enumerate(io.BytesIO(data), 1):
        line = raw.decode("utf-8")
        if number == 1:
            line = line.lstrip("\ufeff")
        entity = entities.normalise_entity(line, collapse)
        if entity is not None:
            found.append(entity)
    return found


@pytest.mark.parametrize("block", [1, 2, 3, 7, 64, 8 << 20])
@pytest.mark.parametrize("collapse", [False, True])
def test_blocks_read_what_lines_read(monkeypatch, block, collapse):
    monkeypatch.setattr(entities, "_BLOCK", block)
    for data in CASES:
        got = entities._entities_of("e.txt", io.BytesIO(data), len(data), collapse, None)
        assert got == by_line(data, collapse), data


@pytest.mark.parametrize("block", [1, 5, 8 << 20])
@pytest.mark.parametrize("data, line", [
    (b"\xffParis\n", 1),
    (b"Paris\nRome\nS\xe3o Paulo\nLyon\n", 3),
    (b"Paris\n" * 9 + b"\xc3", 10),              # cut short at the very end
])
def test_bad_utf8_names_its_line(monkeypatch, block, data, line):
    monkeypatch.setattr(entities, "_BLOCK", block)
    with pytest.raises(ScanError, match=r"^e\.txt: line %d is not valid UTF-8" % line):
        entities._entities_of("e.txt", io.BytesIO(data), len(data), False, None)


@pytest.mark.parametrize("block", [1, 2, 5, 8 << 20])
@pytest.mark.parametrize("data, line", [
    (b"Paris\rLyon\r", 1),
    (b"Paris\r\nLyon\r\nRome\rNice\r\n", 3),
    (b"Paris\n" * 9 + b"Lyon\rRome", 10),
    (b"Paris\r\r\n", 1),
])
def test_a_carriage_return_that_ends_no_line_names_its_line(monkeypatch, block, data, line):
    monkeypatch.setattr(entities, "_BLOCK", block)
    with pytest.raises(ScanError, match=r"^e\.txt: line %d holds a carriage return that ends no "
                                        r"line" % line):
        entities._entities_of("e.txt", io.BytesIO(data), len(data), False, None)


@pytest.mark.parametrize("names, count", [
    (["Paris", "New York"], 0),
    (["New  York", "Rio\tde Janeiro", "Lyon", "a\rb"], 3),
    (["", "Paris", ""], 0),                     # empty names join to two spaces
])
def test_unreachable_by_spacing_counts_entities(names, count):
    assert entities.unreachable_by_spacing(names) == count

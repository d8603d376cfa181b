"""A gazetteer file's rows: each (name, payload) row of a key encoded so
that the blobs of one key, joined, split back into its rows, small for the
usual names and ids; a damaged blob is refused with ValueError."""
import pytest

from skorvel_scan.gazetteer_file.rows import RowReader, RowWriter

COLUMNS = ["id", "label"]

ROWS = [
    # (key, name, payload, the row's bytes at most)
    ("new york", "new york", {}, 2),
    ("new york", "New York", {}, 2),
    ("mcdonald s", "Mcdonald S", {}, 2),
    ("o neil", "O Neil", {"id": "5128581", "label": "city"}, 11),
    ("usa", "USA", {"id": "0", "label": ""}, 4),
    ("st louis", "St. Louis", {"id": "007", "label": "city"}, 21),
    ("st louis", "ST LOUIS", {"id": "-3", "label": "x"}, 8),
    ("big", "Big", {"id": "123456789012345678", "label": "l"}, 14),
    ("big", "Big", {"id": "1234567890123456789", "label": "l"}, 30),
    ("s\u00e3o paulo", "S\u00e3o Paulo", {"id": "\u0663", "label": "\u00e9"}, 9),
    ("s\u00e3o paulo", "SAO PAULO", {"label": "short", "id": "1"}, 40),
    ("a", "A", {"id": "1"}, 20),
    ("a", "\u00c5", {"x": [1, {"y": None}], "n": 2.5}, 40),
    ("a", "a", None, 2),
    ("\U0001f600", "\U0001f600", {"id": "\U0001f600", "label": "\t\n"}, 14),
    ("i", "\u0130", {}, 5),
    # Ids of a few letters and a decimal: the letters once, the number a varint.
    ("paris", "Paris", {"id": "Q90", "label": "Q"}, 8),
    ("paris", "Paris", {"id": "Q387432834", "label": "Q01"}, 13),
    ("paris", "Paris", {"id": "ABCDEFGH1", "label": "ABCDEFGHI1"}, 23),
    ("paris", "Paris", {"id": "q0", "label": "\u00c5\u00c51"}, 11),
    # The key's words in their cases, with what stands between them.
    ("10th of ramadan city", "10th of Ramadan City", {}, 4),
    ("ain al awda", "'Ain al 'Awda", {}, 11),
    ("mcallen texas", "McAllen TEXAS", {}, 13),
    ("a b", "A-B.", {}, 10),
    ("new york", " new  york ", {}, 14),
    ("new york", "York New", {}, 11),
]


@pytest.mark.parametrize("columns", [COLUMNS, None])
def test_rows_come_back_as_written_alone_and_joined(columns):
    writer, reader = RowWriter(columns), RowReader(columns)
    blobs = []
    for key, name, payload, most in ROWS:
        blob = writer.encode(key, name, payload)
        assert reader.decode(key, blob) == [(name, payload)]
        if columns is not None:
            assert len(blob) <= most, (key, name, payload, blob)
        blobs.append(blob)
    # Rows of one key, joined as the writer joins runs.
    assert reader.decode("k", b"".join(writer.encode("k", n, p) for _, n, p, _ in ROWS)) == [
        (n, p) for _, n, p, _ in ROWS]
    assert reader.decode("k", b"") == []


def test_column_values_keep_their_columns_order_and_text():
    writer, reader = RowWriter(COLUMNS), RowReader(COLUMNS)
    payload = {"id": "42", "label": "42"}
    (name, back), = reader.decode("x", writer.encode("x", "x", payload))
    assert back == payload and list(back) == COLUMNS and all(type(v) is str for v in back.values())


GOOD = RowWriter(COLUMNS).encode("st louis", "St. Louis", {"id": "12", "label": "city"})


@pytest.mark.parametrize("blob, message", [
    (GOOD[:-1], "past the end"),
    (GOOD + b"\x05", "past the end"),
    (b"\x00", "past the end"),
    (b"\x01\x27", "flag"),
    (b"\x01\x06", "flag"),
    (b"\x03\x05\x00\x06", "more pieces than its key"),
    (b"\x05\x05\x00\x01\x06\x00", "a piece its key has not"),
    (b"\x03\x05\x03\x00", "no case 3"),
    (b"\x05\x05\x00\x01\x01\x05", "text runs past"),
    (b"\x02\x04\x05", "text runs past"),
    (b"\x03\x04\x01\xff", "not UTF-8"),
    (b"\x02\x08\x05", "cut short or too long"),
    (b"\x03\x08\x05\x07", "of no form"),
    (b"\x02\x08\x06", "prefix runs past"),
    (b"\x04\x08\x06\x00\x01", "prefix is not"),
    (b"\x0d\x08\x06\x09" + b"Q" * 9 + b"\x01", "prefix is not"),
    (b"\x05\x08\x06\x01\x31\x01", "prefix is not"),
    (b"\x04\x08\x06\x02Q", "prefix is not"),
    (b"\x02\x08\x81", "cut short or too long"),
    (b"\x0c\x08" + b"\xff" * 10 + b"\x01", "cut short or too long"),
    (b"\x04\x08\x01\x01\x01", "more than its fields"),
    (b"\x03\x10[1", "not JSON"),
    (b"\x03\x10[]", "not a JSON object"),
    (b"\x04\x10" + b"\x80" * 2 + b"\x00", "not JSON"),
    (b"\x02\x18\x00", "more than its fields"),
    (b"\xff" * 11, "cut short or too long"),
    (b"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01", "past the end"),
    (b"\x41" + b"\x10" + b"[" * 63 + b"]" * 1, "not JSON"),
])
def test_a_damaged_blob_is_refused(blob, message):
    with pytest.raises(ValueError, match=message):
        RowReader(COLUMNS).decode("st louis", blob)


def test_columns_in_a_file_that_names_none_are_refused():
    with pytest.raises(ValueError, match="names none"):
        RowReader(None).decode("st louis", GOOD)

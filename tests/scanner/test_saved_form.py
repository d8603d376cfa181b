"""The saved form (bytes, files, pickles) keeps both filters, the exact set
and the window, and refuses what it cannot have written."""
import copy
import pickle
import struct

import pytest

import skorvel_scanner
from skorvel_scanner import Gazetteer

NAMES = ["New York", "New York City", "York", "Paris", "S\u00e3o Paulo", "Rio de Janeiro"]
TEXT = "from new york city via s\u00e3o paulo to rio de janeiro, not Paris."


def state(g):
    return (g.size, g.error_rate, g.prefix_size, g.window, g.use_in_memory_set, g._arrays(),
            g.to_filter().in_memory_set, g.scan(TEXT, positions=True))


def through_file(g, tmp_path):
    path = str(tmp_path / "g.skg")
    g.save(path)
    return Gazetteer.load(path)


ROUND_TRIPS = {
    "bytes": lambda g, tmp: Gazetteer.from_bytes(g.to_bytes()),
    "bytearray": lambda g, tmp: Gazetteer.from_bytes(bytearray(g.to_bytes())),
    "file": through_file,
    "pickle 2": lambda g, tmp: pickle.loads(pickle.dumps(g, 2)),
    "pickle highest": lambda g, tmp: pickle.loads(pickle.dumps(g, pickle.HIGHEST_PROTOCOL)),
    "copy": lambda g, tmp: copy.copy(g),
    "deepcopy": lambda g, tmp: copy.deepcopy(g),
}


@pytest.mark.parametrize("exact", [True, False])
@pytest.mark.parametrize("how", sorted(ROUND_TRIPS))
def test_round_trip_keeps_everything(how, exact, tmp_path):
    g = Gazetteer.from_entities(NAMES, 0.001, exact)
    g.add("Ipanema Beach Rio")
    back = ROUND_TRIPS[how](g, tmp_path)
    assert state(back) == state(g)
    # Independent afterwards: adding to one leaves the other alone.
    back.add("Copacabana")
    assert back.scan("copacabana") == {"Copacabana"}
    if exact:
        assert g.scan("copacabana") == set()


def test_empty_and_saturated_gazetteers_round_trip():
    for g in (Gazetteer(1000, 0.01), Gazetteer(1000, 1.0, True)):
        g.add_all(["a b", "c"])
        assert state(Gazetteer.from_bytes(g.to_bytes())) == state(g)


def header(data, **fields):
    """The saved form with header fields replaced (the check value kept)."""
    names = ["version", "flags", "size", "prefix_size", "error_rate", "window",
             "main_len", "prefix_len", "keys"]
    values = list(struct.unpack_from("<IIiidQQQQ", data, 8))
    for k, v in fields.items():
        values[names.index(k)] = v
    return data[:8] + struct.pack("<IIiidQQQQ", *values) + data[64:]


GOOD = Gazetteer.from_entities(NAMES, 0.01, True).to_bytes()

REFUSED = [
    ("empty", b"", "not a saved gazetteer"),
    ("other file", b"PK\x03\x04" + b"\x00" * 100, "not a saved gazetteer"),
    ("magic only", GOOD[:8], "truncated"),
    ("other version", GOOD[:8] + struct.pack("<I", 2) + GOOD[12:], "format version 2"),
    ("version 0", GOOD[:8] + struct.pack("<I", 0) + GOOD[12:], "format version 0"),
    ("header cut", GOOD[:40], "truncated"),
    ("array cut", GOOD[:100], "truncated"),
    ("last byte cut", GOOD[:-1], "truncated"),
    ("trailing byte", GOOD + b"\x00", "bytes after the end"),
    ("bit flipped in array", GOOD[:70] + bytes([GOOD[70] ^ 1]) + GOOD[71:], "check value"),
    ("bit flipped in key", GOOD[:-12] + bytes([GOOD[-12] ^ 1]) + GOOD[-11:], "check value"),
    ("size changed", header(GOOD, size=5000), "check value"),
    ("huge key count", header(GOOD, keys=2 ** 60), "truncated"),
    ("huge array length", header(GOOD, main_len=2 ** 63), "truncated"),
]


@pytest.mark.parametrize("name,data,message", REFUSED, ids=[r[0] for r in REFUSED])
def test_refuses_with_a_clear_error(name, data, message, tmp_path):
    with pytest.raises(ValueError, match=message):
        Gazetteer.from_bytes(data)
    path = tmp_path / "bad"
    path.write_bytes(data)
    with pytest.raises(ValueError, match=message):
        Gazetteer.load(str(path))
    # A pickle carrying that form fails the same way.
    with pytest.raises(ValueError, match=message):
        pickle.loads(_pickle_of(data))


def _pickle_of(data):
    return pickle.dumps(_Reduced(data))


class _Reduced(object):
    def __init__(self, data):
        self.data = data

    def __reduce__(self):
        return (skorvel_scanner._restore, (self.data,))


BAD_ARGUMENTS = [
    (lambda: Gazetteer.from_bytes("text"), TypeError),
    (lambda: Gazetteer.from_bytes(None), TypeError),
    (lambda: skorvel_scanner._restore(bytearray(GOOD)), TypeError),
    (lambda: Gazetteer.load(3.5), TypeError),
    (lambda: Gazetteer.load("/nonexistent/g.skg"), FileNotFoundError),
    (lambda: Gazetteer.load("/"), IsADirectoryError),
    (lambda: Gazetteer.from_entities(NAMES).save("/nonexistent/g.skg"), FileNotFoundError),
    (lambda: Gazetteer.load("a\x00b"), ValueError),
]


@pytest.mark.parametrize("call,error", BAD_ARGUMENTS)
def test_bad_arguments_raise(call, error):
    with pytest.raises(error):
        call()


def test_format_version_is_exported():
    assert skorvel_scanner.FORMAT_VERSION == 1
    assert struct.unpack_from("<I", GOOD, 8) == (1,)

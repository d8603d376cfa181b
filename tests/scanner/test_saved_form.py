"""The saved form (bytes, files, pickles) keeps both filters, the exact set
and the window, and refuses what it cannot have written."""
import base64
import copy
import pickle
import struct
import zlib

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


# Forms saved by the build before the scanner's one hash (its check value
# must read them still): from_entities(NAMES[:5], 0.01, exact) + add(NAMES[5]),
# and from_entities(["New York", "Paris"], 0.01, False), zlib-compressed.
EARLIER_EXACT = (
    "eNoL9g5zd4wK4WJkYGAA4RfMEFwtss79YVWLPZAJButZUGk2BiTACGM4MGCAAww4QQPILCZk/cQBBQZ6AAFULhPIdyzo"
    "CjgIaWekpR8EyNaJbj0TNVwBjv0GnL4m3csc1IpLFuomDQ6EkYwU28lIJV/j1dZAjURC0GMOBAVoAphItBG9uFKgSXEl"
    "QGS6byAmxSgQjJcBK64cSC8oSE6DVCyuHKhdXDWQlXEb8GVMsoorRlx+YAS5i5XI4oqDUCDjKa5Y4LqIiB8OfL4mo7hi"
    "wVtccWBPuRwUFVdkFdQCuIorbKbxQemizHyFlFSFrMS81MyifC6oaPHhxfkKBYmlOfmwoKvML8rmhbLzUssVQHyF5MyS"
    "Sg40QWhyYChILMos5rxyJOauYcBsANZfMKY=")
EARLIER_BLOOM = (
    "eNoL9g5zd4wK4WJkgIAXzBBcLbLO/WFViz0TVHw9CyqNAmCaGRwY6AEU6GKLACqXiWHwAQGqmUQ93zUMwnBiYGEYvICR"
    "SuZwDHysOBAUGFwhPlpcDfriSoHaxZUDtTNGA/V1sVCUqmlbJzCSpWu0uCILNMpFrf85/xgbAPOOEqs=")


def test_forms_saved_by_an_earlier_build_load():
    exact = Gazetteer.from_bytes(zlib.decompress(base64.b64decode(EARLIER_EXACT)))
    assert exact.use_in_memory_set and exact.window == 3
    assert exact.scan("new york city to rio de janeiro and s\u00e3o paulo") == {
        "New York", "New York City", "York", "Rio De Janeiro", "S\u00e3o Paulo"}
    bloom = Gazetteer.from_bytes(zlib.decompress(base64.b64decode(EARLIER_BLOOM)))
    assert not bloom.use_in_memory_set and bloom.window == 2
    assert bloom.scan("to new york and paris") == {"New York", "Paris"}


# A saved form taken apart and put together again with its check value
# made anew, so that damage to any field reaches the cross-checks.
HEADER = struct.Struct("<IIiidQQQQ")
FIELDS = ["version", "flags", "size", "prefix_size", "error_rate", "window"]


def check_value(body):
    mask = 2 ** 64 - 1
    h = 0xcbf29ce484222325 ^ len(body)
    whole = len(body) // 8
    for w in struct.unpack_from("<%dQ" % whole, body):
        h = ((h ^ w) * 0x100000001b3) & mask
        h ^= h >> 31
    for c in bytearray(body[whole * 8:]):
        h = ((h ^ c) * 0x100000001b3) & mask
    return h ^ (h >> 29)


def taken_apart(data):
    values = HEADER.unpack_from(data, 8)
    form = dict(zip(FIELDS, values))
    main_len, prefix_len, count = values[6:]
    at = 64
    form["main"] = data[at:at + main_len]
    at += main_len
    form["prefix"] = data[at:at + prefix_len]
    at += prefix_len
    form["keys"] = []
    for _ in range(count):
        (n,) = struct.unpack_from("<Q", data, at)
        form["keys"].append(data[at + 8:at + 8 + n])
        at += 8 + n
    assert at + 8 == len(data)
    return form


def put_together(form):
    data = b"SKVGAZT\n" + HEADER.pack(*([form[f] for f in FIELDS] + [
        len(form["main"]), len(form["prefix"]), len(form["keys"])]))
    body = data + form["main"] + form["prefix"] + b"".join(
        struct.pack("<Q", len(k)) + k for k in form["keys"])
    return body + struct.pack("<Q", check_value(body))


def edited(g, **changes):
    form = taken_apart(g.to_bytes())
    for field, change in changes.items():
        form[field] = change(form[field]) if callable(change) else change
    return put_together(form)


EXACT = Gazetteer.from_entities(NAMES, 0.01, True)
BLOOM = Gazetteer.from_entities(NAMES, 0.01, False)
# Its two bit arrays have one size: the main one (whole keys only) fits
# where the prefix one (every key's word prefixes) goes.
ONE_SIZE = Gazetteer(1000, 0.01, True, 1000)
ONE_SIZE.add_all(NAMES)


def zeros(b):
    return b"\x00" * len(b)


DAMAGED = [
    ("window 0", EXACT, dict(window=0), "corrupt saved gazetteer: window shorter than a key"),
    ("window 0, Bloom only", BLOOM, dict(window=0), "no window but the bits of words"),
    ("window past every key", EXACT, dict(window=99), "window longer than every key"),
    ("window past any key", BLOOM, dict(window=2 ** 40), "window longer than any key"),
    ("exact flag cleared", EXACT, dict(flags=0), "keys without the exact set"),
    ("exact flag set, no keys", BLOOM, dict(flags=1), "window longer than every key"),
    ("keys dropped", EXACT, dict(keys=[]), "window longer than every key"),
    ("keys dropped, window 0", EXACT, dict(keys=[], window=0), "bits set but no key"),
    ("a key not added", EXACT, dict(keys=lambda ks: ks + [b"lisbon"]), "not in the bit arrays"),
    ("a key twice", EXACT, dict(keys=lambda ks: ks + ks[:1]), "a key of the exact set twice"),
    ("main bits cleared", EXACT, dict(main=zeros), "not in the bit arrays"),
    ("prefix bits cleared", EXACT, dict(prefix=zeros), "not in the bit arrays"),
    ("prefix bits without the first words", ONE_SIZE, dict(prefix=lambda b: taken_apart(
        ONE_SIZE.to_bytes())["main"]), "not in the bit arrays"),
    ("bits cleared, Bloom only", BLOOM, dict(main=zeros, prefix=zeros), "a window but no bit set"),
    ("unknown flag", EXACT, dict(flags=3), "unknown flags"),
    ("size", EXACT, dict(size=lambda n: 2 * n), "main bit array does not match"),
    ("error rate", EXACT, dict(error_rate=0.02), "main bit array does not match"),
    ("prefix size", EXACT, dict(prefix_size=lambda n: 2 * n), "prefix bit array does not match"),
    ("prefix size under the least", BLOOM, dict(prefix_size=999), "size must be at least 1000"),
    ("prefix bits cut", BLOOM, dict(prefix=lambda b: b[:-1]), "prefix bit array does not match"),
]


@pytest.mark.parametrize("g,changes,message", [d[1:] for d in DAMAGED], ids=[d[0] for d in DAMAGED])
def test_refuses_damage_behind_a_made_check_value(g, changes, message):
    with pytest.raises(ValueError, match=message):
        Gazetteer.from_bytes(edited(g, **changes))


def _blank(exact):
    g = Gazetteer(1000, 0.01, exact)
    g.add("   ")
    return g


# What the cross-checks must still let through, each put together anew.
SOUND = {
    "exact": EXACT,
    "Bloom only": BLOOM,
    "empty, exact": Gazetteer(1000, 0.01, True),
    "empty, Bloom only": Gazetteer(1000, 0.01),
    "a blank entity, exact": _blank(True),
    "a blank entity, Bloom only": _blank(False),
    "saturated": Gazetteer.from_entities(NAMES, 1.0, True),
    "one long key": Gazetteer.from_entities([" ".join(["w"] * 40)], 0.01, True),
}


@pytest.mark.parametrize("name", sorted(SOUND))
def test_sound_forms_pass_the_cross_checks(name):
    g = SOUND[name]
    assert state(Gazetteer.from_bytes(edited(g))) == state(g)

"""A gazetteer file (write_gazetteer_file, Gazetteer.open) answers as an
in-memory exact gazetteer of the same keys does, holds each key's rows, and
is read-only; a pickle opens the same build again."""
import errno
import os
import pickle

import pytest

from skorvel_scanner import Gazetteer, write_gazetteer_file
from tests.support.gazetteer_files import build, write_run

# Blocks hold 32 keys: the lists below span several, with runs of keys that
# share their first eight bytes across block boundaries, keys that are word
# prefixes of others, non-ASCII keys, and keys that a NUL tells apart.
ENTITIES = (
    ["New York", "New", "York", "New York City", "S\u00e3o Paulo", "\u00dcber Stra\u00dfe",
     "\u0130stanbul", "ab", "ab\x00c", "a", "zz top", "Rio de Janeiro"]
    + ["International Airport %03d" % i for i in range(100)]
    + ["place %02d of the long names that share their beginning %d" % (i, i * 7) for i in range(40)]
)
KEYS = sorted({e.lower().strip() for e in ENTITIES}, key=lambda k: k.encode("utf-8"))
BOUNDARY_KEYS = [KEYS[i] for i in (0, 31, 32, 63, 64, len(KEYS) - 1)]


@pytest.fixture(scope="module")
def pair(tmp_path_factory):
    folder = tmp_path_factory.mktemp("gazetteer-file")
    path = build(folder, "g.skg", KEYS, meta=b'{"made": "by a test"}')
    return Gazetteer.open(path, verify=True), Gazetteer.from_entities(ENTITIES, 0.001, True)


def texts():
    yield ""
    yield " ".join(KEYS)
    yield " , ".join(KEYS)
    yield "i flew from new york city to s\u00c3O PAULO via \u0130stanbul and ab\x00c"
    for key in BOUNDARY_KEYS:
        yield key
        yield "before " + key + " after"
        yield key[:-1] + " " + key + "x"
    yield "international airport 0999 international airport 099 place 01 of the long"


def test_scans_answer_as_the_in_memory_gazetteer(pair):
    g, memory = pair
    assert (g.window, g.use_in_memory_set) == (memory.window, True)
    for text in texts():
        for options in [{}, {"keys": True}, {"positions": True}, {"positions": True, "keys": True}]:
            assert g.scan(text, **options) == memory.scan(text, **options), (text[:40], options)
    batch = list(texts())
    assert g.scan_many(batch, keys=True) == memory.scan_many(batch, keys=True)


def test_every_key_has_its_rows_and_nothing_else_has_any(pair):
    g, _ = pair
    assert g.rows_many(KEYS) == [k.encode("utf-8") for k in KEYS]
    near = ["", "ab\x00", "ab\x00c\x00", "new york c", "international airport 1000", "zzz", "\x00",
            "international airport 0500", KEYS[31] + " ", KEYS[32][:-1], "\U0010ffff"]
    assert [k for k in near if k in KEYS] == []
    assert g.rows_many(near) == [None] * len(near)
    with pytest.raises(TypeError):
        g.rows(b"new york")


def test_a_file_holds_its_path_meta_and_counts(tmp_path):
    path = build(tmp_path, "g.skg", KEYS, meta=b"\x00meta\xff")
    g = Gazetteer.open(path)
    assert (g.path, g.meta) == (os.path.abspath(path), b"\x00meta\xff")
    memory = Gazetteer.from_entities(ENTITIES, 0.001, True)
    assert (memory.path, memory.meta) == (None, None)
    assert g.filter_bytes[0] == memory.filter_bytes[0]
    assert g.size == memory.size


def test_an_empty_file_finds_nothing(tmp_path):
    path = str(tmp_path / "empty.skg")
    summary = write_gazetteer_file(path, [], b"", 0.001)
    assert {k: summary[k] for k in ("keys", "prefixes", "window")} == {"keys": 0, "prefixes": 0, "window": 0}
    assert summary["bytes"] == os.path.getsize(path)
    g = Gazetteer.open(path, verify=True)
    assert (g.scan("new york"), g.rows("new york"), g.window) == (set(), None, 0)


def test_equal_keys_join_their_blobs_in_input_then_entry_order(tmp_path):
    first = write_run(tmp_path / "1.run", [("b", b"1"), ("b", b"2"), ("a", b"3")])
    second = write_run(tmp_path / "2.run", [("c", b"4"), ("b", b"5")])
    third = write_run(tmp_path / "3.run", [])
    path = str(tmp_path / "g.skg")
    summary = write_gazetteer_file(path, [first, second, third], b"", 0.001, 2)
    g = Gazetteer.open(path, verify=True)
    assert (summary["keys"], summary["error_rate"], summary["prefix_error_rate"]) == (3, 0.001, 0.001)
    assert g.rows_many(["a", "b", "c"]) == [b"3", b"125", b"4"]


def test_partitions_built_apart_merge_into_one_file(tmp_path):
    half = len(KEYS) // 2
    low = build(tmp_path, "low.skg", KEYS[:half + 5], blob=lambda k: b"L")
    high = build(tmp_path, "high.skg", KEYS[half:], blob=lambda k: b"H")
    extra = write_run(tmp_path / "extra.run", [(KEYS[0], b"X")])
    merged = str(tmp_path / "merged.skg")
    write_gazetteer_file(merged, [low, high, extra], b"", 0.001)
    g = Gazetteer.open(merged, verify=True)
    want = [b"L" if i < half else (b"LH" if i < half + 5 else b"H") for i in range(len(KEYS))]
    want[0] += b"X"
    assert g.rows_many(KEYS) == want
    whole = Gazetteer.open(build(tmp_path, "whole.skg", KEYS))
    assert g._arrays() == whole._arrays()
    assert g.scan(" ".join(KEYS), positions=True) == whole.scan(" ".join(KEYS), positions=True)


def test_bad_inputs_are_refused_naming_them(tmp_path):
    unsorted = write_run(tmp_path / "unsorted.run", [("b", b""), ("a", b"")], sort=False)
    empty_key = write_run(tmp_path / "empty-key.run", [("", b"")])
    cut = str(tmp_path / "cut.run")
    with open(write_run(cut, [("key", b"blob")]), "rb+") as f:
        f.truncate(os.path.getsize(cut) - 1)
    huge = str(tmp_path / "huge.run")
    with open(huge, "wb") as f:
        f.write(b"SKVRUN1\n\xff\xff\xff\xff")
    other = tmp_path / "other.txt"
    other.write_bytes(b"key\tvalue\n")
    out = str(tmp_path / "out.skg")
    for path, words in [(unsorted, "not sorted"), (empty_key, "empty key"), (cut, "truncated"),
                        (huge, "truncated"), (str(other), "not a run file")]:
        with pytest.raises(ValueError) as caught:
            write_gazetteer_file(out, [path], b"", 0.001)
        assert path in str(caught.value) and words in str(caught.value), path
    with pytest.raises(ValueError, match="also an input"):
        write_gazetteer_file(unsorted, [unsorted], b"", 0.001)
    missing = str(tmp_path / "missing.run")
    with pytest.raises(OSError) as caught:
        write_gazetteer_file(out, [missing], b"", 0.001)
    assert (caught.value.errno, caught.value.filename) == (errno.ENOENT, missing)
    with pytest.raises(OSError) as caught:
        write_gazetteer_file(str(tmp_path / "no" / "g.skg"), [], b"", 0.001)
    assert caught.value.errno == errno.ENOENT


@pytest.mark.parametrize("arguments, error", [
    ((b"", 0.0), ValueError), ((b"", 1.5), ValueError), (("meta", 0.001), TypeError),
    ((b"", 0.001, 0), ValueError), ((b"", 0.001, 65), ValueError), ((b"", "0.1"), TypeError),
])
def test_bad_writer_arguments_are_refused(tmp_path, arguments, error):
    with pytest.raises(error):
        write_gazetteer_file(str(tmp_path / "g.skg"), [], *arguments)
    assert not os.path.exists(str(tmp_path / "g.skg"))


def test_one_path_is_no_list_of_inputs(tmp_path):
    run = write_run(tmp_path / "r.run", [("a", b"")])
    for inputs in (run, run.encode()):
        with pytest.raises(TypeError, match="list of paths"):
            write_gazetteer_file(str(tmp_path / "g.skg"), inputs, b"", 0.001)


def test_opening_what_is_not_a_gazetteer_file(tmp_path):
    run = write_run(tmp_path / "r.run", [("a", b"")])
    for path, error in [(str(tmp_path / "missing"), FileNotFoundError), (str(tmp_path), IsADirectoryError),
                        (run, ValueError)]:
        with pytest.raises(error) as caught:
            Gazetteer.open(path)
        assert path in str(caught.value)


def test_a_gazetteer_file_is_read_only(tmp_path):
    g = Gazetteer.open(build(tmp_path, "g.skg", ["new york"]))
    calls = [lambda: g.add("paris"), lambda: g.add_all(["paris"]), lambda: g.discard("new york"),
             g.to_bytes, lambda: g.save(str(tmp_path / "saved")), g.to_filter]
    for call in calls:
        with pytest.raises(ValueError, match="read-only"):
            call()
    assert g.scan("new york") == {"New York"}
    memory = Gazetteer.from_entities(["new york"], 0.001, True)
    for call in (lambda: memory.rows("new york"), lambda: memory.rows_many([]), memory.verify):
        with pytest.raises(ValueError, match="gazetteer file"):
            call()


def test_a_pickle_opens_the_same_build_again(tmp_path):
    path = build(tmp_path, "g.skg", KEYS)
    g = Gazetteer.open(path)
    data = pickle.dumps(g)
    assert str(tmp_path).encode() in data and len(data) < 500
    back = pickle.loads(data)
    assert (back.path, back.scan(" ".join(KEYS))) == (g.path, g.scan(" ".join(KEYS)))
    replaced = build(tmp_path, "again.skg", KEYS)
    os.replace(replaced, path)
    with pytest.raises(ValueError, match="built again"):
        pickle.loads(data)
    os.remove(path)
    with pytest.raises(FileNotFoundError):
        pickle.loads(data)

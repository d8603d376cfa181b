"""add(): the entity key, the word count, the longest entity and the exact set.

The exact ``str`` item, the exact ``set`` store and the exact ``int`` limit
have shortcuts of their own; every table here runs the same inputs through a
subclass that overrides nothing, which takes the ordinary lookup path, so the
two paths are compared on the same cases. Every test runs against the native
class and against the pure-Python model (tests/support/model.py). What could
crash a faulty build is in tests/hazards/test_add.py.
"""
import pytest

from tests.support.characters import ASCII_ALL, ASCII_WHITESPACE, LATIN1_ALL, NON_ASCII_WHITESPACE
from tests.support.duck_types import Bytes, Encoder, KeyOnly
from tests.support.plain_types import Str, Set, Int, short_id


@pytest.fixture
def new_filter(filter_class):
    """Makes fresh filters of the native class or of the model."""
    def make(exact=True):
        # A tiny rate keeps the negative Bloom checks below deterministic in
        # practice (libbloom's hashes are fixed, so a pass is a pass).
        return filter_class(1000, 1e-6, exact)
    return make


def bloom_holds(f, text):
    """Whether the Bloom filter itself (exact set bypassed) reports ``text``."""
    saved = f.use_in_memory_set, f.in_memory_set, f.sliding_window_max_size
    f.use_in_memory_set = False
    f.sliding_window_max_size = len(text.split())
    try:
        return text.title() in f.find_all(text)
    finally:
        f.use_in_memory_set, f.in_memory_set, f.sliding_window_max_size = saved


TRICKY = [
    "New York",
    "  NEW YORK\n",
    "new  york",
    "new\tyork",
    ASCII_WHITESPACE + "New\x0bYork\x1c\x1d\x1e\x1fCity" + ASCII_WHITESPACE[::-1],
    "\x1cNew York\x1f",
    "\x85New York\x85",
    "New\x85York",
    "\xa0New\xa0York\u3000",
    "a\x00b",
    "\x00",
    " \x00 ",
    "\x00 A\x00B \x00",
    "MiXeD CaSe 123 !@#$%^&*()",
    "",
    ASCII_WHITESPACE,
    ASCII_WHITESPACE + NON_ASCII_WHITESPACE,
    ASCII_ALL,
    ASCII_ALL[::-1],
    LATIN1_ALL,
    LATIN1_ALL[::-1],
    "\xa0\x85 ÀÉÎÕÜ Ÿ\xa0ÿ µ ª º ß ×÷\x85",
    "Ab Cd\tEf " * 700,
    "Straße Ünï",
    "İstanbul",
    "\u0130",
    "ΣΑΣ ΟΔΟΣ",
    "e\u0301cole E\u0301COLE",
    "\u212a",  # KELVIN SIGN: non-ASCII that lower-cases to ASCII 'k'
    "ǅemal ǄEMAL",
    "\U0001F600 Party \U0001F389",
    "PARTY\U0001F600",
    "x\u2028y\u2029z",
    "A" * 64 + "\xe9",
    "\xe9" + "A" * 64,
    "A" * 63 + " \x1f",
]


@pytest.mark.parametrize("set_type", [set, Set])
@pytest.mark.parametrize("item_type", [str, Str])
@pytest.mark.parametrize("item", TRICKY, ids=short_id)
def test_key_and_word_count_follow_the_host_methods(item, item_type, set_type, new_filter):
    f = new_filter()
    store = set_type()
    f.in_memory_set = store
    assert f.add(item_type(item)) is None
    assert f.in_memory_set is store
    assert store == {item.lower().strip().encode("utf-8")}
    words = len(item.split())
    assert f.sliding_window_max_size == words
    assert type(f.sliding_window_max_size) is int


def test_forms_of_one_entity_share_one_key(new_filter):
    f = new_filter()
    for form in ("New York", "new york", "  NEW YORK\n", Str("NeW yOrK\x1f")):
        assert f.add(form) is None
    assert f.in_memory_set == {b"new york"}
    assert f.sliding_window_max_size == 2


@pytest.mark.parametrize("item", ["", ASCII_WHITESPACE, Str(ASCII_WHITESPACE)], ids=short_id)
def test_empty_key_is_stored_and_keeps_the_count(item, new_filter):
    f = new_filter()
    zero = f.sliding_window_max_size
    f.add(item)
    assert f.in_memory_set == {b""}
    assert f.sliding_window_max_size is zero


@pytest.mark.parametrize("item_type", [str, Str])
@pytest.mark.parametrize("item", ["a\ud800b", "\udc80", "New York \udfff"], ids=short_id)
def test_lone_surrogate_raises_and_changes_nothing(item, item_type, new_filter):
    f = new_filter()
    zero = f.sliding_window_max_size
    with pytest.raises(UnicodeEncodeError):
        f.add(item_type(item))
    assert f.sliding_window_max_size is zero
    assert f.in_memory_set == set()
    assert not bloom_holds(f, "new york")


# -- the longest entity -------------------------------------------------------

def test_longest_entity_grows_and_keeps_its_object(new_filter):
    f = new_filter()
    f.add("a b c")
    three = f.sliding_window_max_size
    assert three == 3 and type(three) is int
    f.add("a b")
    assert f.sliding_window_max_size is three
    f.add("x y z")
    assert f.sliding_window_max_size is three
    f.add("a b c d")
    assert f.sliding_window_max_size == 4


@pytest.mark.parametrize("limit_type", [None, int, Int], ids=["stored by add", "int", "Int"])
@pytest.mark.parametrize("count", [257, 1000])
def test_equal_count_keeps_the_stored_object(count, limit_type, new_filter):
    # Above 256 the interpreter makes a new int object for every value, so
    # "kept" and "replaced by an equal int" can be told apart.
    f = new_filter()
    entity = " ".join(["w"] * count)
    f.add(entity)
    if limit_type is not None:
        f.sliding_window_max_size = limit_type(str(count))
    stored = f.sliding_window_max_size
    assert stored == count
    f.add(entity.upper())
    assert f.sliding_window_max_size is stored
    f.add(Str(" ".join(["v"] * count)))
    assert f.sliding_window_max_size is stored
    f.add("fewer words")
    assert f.sliding_window_max_size is stored


LIMIT_VALUES = [0, 1, 2, 3, -1, 2 ** 31 - 1, 2 ** 31, 2 ** 63, 2 ** 64 + 1,
                2 ** 100, -2 ** 100]


@pytest.mark.parametrize("item", ["", "one", "a b c", "a b c d e f g h i j"])
@pytest.mark.parametrize("limit_type", [int, Int])
@pytest.mark.parametrize("value", LIMIT_VALUES)
def test_longest_entity_with_int_and_int_subclass(value, limit_type, item, new_filter):
    f = new_filter()
    limit = limit_type(value)
    f.sliding_window_max_size = limit
    f.add(item)
    words = len(item.split())
    if words > value:
        assert f.sliding_window_max_size == words
        assert type(f.sliding_window_max_size) is int
    else:
        assert f.sliding_window_max_size is limit


@pytest.mark.parametrize("limit, item, replaced", [
    (2.5, "a b", False),
    (2.5, "a b c", True),
    (True, "a", False),
    (True, "a b", True),
    (float("nan"), "a b", False),   # 2 > nan is false
    (float("-inf"), "", True),
])
def test_longest_entity_compared_by_the_host(limit, item, replaced, new_filter):
    f = new_filter()
    f.sliding_window_max_size = limit
    f.add(item)
    if replaced:
        assert f.sliding_window_max_size == len(item.split())
        assert type(f.sliding_window_max_size) is int
    else:
        assert f.sliding_window_max_size is limit


class Reflected(object):
    """``count > limit`` reaches this object through its reflected ``__lt__``."""

    def __init__(self, answer):
        self.answer = answer
        self.seen = []

    def __lt__(self, other):
        self.seen.append(other)
        return self.answer


@pytest.mark.parametrize("answer, replaced", [
    (True, True), (1, True), ("yes", True), ([0], True),
    (False, False), (None, False), (0, False), ("", False),
])
def test_longest_entity_takes_the_truth_of_the_comparison(answer, replaced, new_filter):
    f = new_filter()
    limit = Reflected(answer)
    f.sliding_window_max_size = limit
    f.add("a b c")
    assert limit.seen == [3]
    assert type(limit.seen[0]) is int
    if replaced:
        assert f.sliding_window_max_size == 3
    else:
        assert f.sliding_window_max_size is limit
    assert f.in_memory_set == {b"a b c"}


# -- the exact set ------------------------------------------------------------

@pytest.mark.parametrize("flag, recorded", [
    (True, True), (1, True), ("x", True), ([0], True), (2 ** 100, True),
    (False, False), (0, False), ("", False), ([], False), (None, False),
])
def test_use_in_memory_set_by_its_truth(flag, recorded, new_filter):
    f = new_filter()
    f.use_in_memory_set = flag
    f.add("New York")
    assert f.in_memory_set == ({b"new york"} if recorded else set())
    assert f.use_in_memory_set is flag
    assert bloom_holds(f, "new york")


class Recorder(object):
    def __init__(self):
        self.got = []

    def add(self, key):
        self.got.append(key)
        return "ignored"


class LoggingSet(set):
    def add(self, key):
        self.log.append(key)
        set.add(self, key.upper())


def test_duck_typed_store_gets_exact_bytes(new_filter):
    f = new_filter()
    f.in_memory_set = rec = Recorder()
    f.add("New York")
    f.add(Str(" York "))
    f.add(Encoder(bytearray(b"by array")))
    f.add(Encoder(Bytes(b"by subclass")))
    assert rec.got == [b"new york", b"york", b"by array", b"by subclass"]
    assert [type(k) for k in rec.got] == [bytes] * 4


def test_set_subclass_add_override_is_used(new_filter):
    f = new_filter()
    f.in_memory_set = store = LoggingSet()
    store.log = []
    f.add("New York")
    assert store.log == [b"new york"]
    assert store == {b"NEW YORK"}


class Truthless(object):
    def __bool__(self):
        raise ZeroDivisionError("truth")


class RaisingStore(object):
    def add(self, key):
        raise ValueError(key)


@pytest.mark.parametrize("flag, store, exc", [
    (True, RaisingStore(), ValueError),
    (True, None, AttributeError),
    (True, object(), AttributeError),
    (Truthless(), set(), ZeroDivisionError),
])
def test_failing_exact_set_after_the_count_before_the_bloom(flag, store, exc, new_filter):
    f = new_filter()
    f.use_in_memory_set = flag
    f.in_memory_set = store
    with pytest.raises(exc):
        f.add("New York")
    assert f.sliding_window_max_size == 2
    assert f.in_memory_set is store
    assert not bloom_holds(f, "new york")


# -- items that are not plain str ----------------------------------------------

def test_duck_typed_item_calls_in_order(new_filter):
    f = new_filter()
    item = Encoder(b"Any Bytes\x00 ", parts=["a", "b", "c", "d", "e"])
    assert f.add(item) is None
    assert item.log == [("lower", ()), ("strip", ()), ("encode", ("utf-8",)),
                        ("split", ())]
    assert f.in_memory_set == {b"Any Bytes\x00 "}
    assert f.sliding_window_max_size == 5


class LowerOverride(str):
    def lower(self):
        return "  Forced  KEY\t"


class SplitOverride(str):
    def split(self, *args):
        return ["x"] * 7


class StripOverride(str):
    # Never called: strip is looked up on lower()'s exact-str result.
    def strip(self, *args):
        return "wrong"


class EncodeOverride(str):
    # Never called: encode is looked up on strip()'s exact-str result.
    def encode(self, *args):
        return b"wrong"


@pytest.mark.parametrize("item, key, words", [
    (LowerOverride("a b c d"), b"Forced  KEY", 4),
    (SplitOverride("New York"), b"new york", 7),
    (StripOverride(" New York "), b"new york", 2),
    (EncodeOverride("New York"), b"new york", 2),
], ids=["lower", "split", "strip", "encode"])
def test_str_subclass_overrides(item, key, words, new_filter):
    f = new_filter()
    f.add(item)
    assert f.in_memory_set == {key}
    assert f.sliding_window_max_size == words


class NoLen(object):
    pass


@pytest.mark.parametrize("item, exc", [
    (b"New York", AttributeError),
    (bytearray(b"New York"), AttributeError),
    (12, AttributeError),
    (None, AttributeError),
    (Encoder("new york"), TypeError),          # encode returns a str
    (Encoder(None), TypeError),
    (Encoder(memoryview(b"new york")), TypeError),
    (KeyOnly(b"new york"), AttributeError),    # no split
    (Encoder(b"new york", parts=NoLen()), TypeError),
], ids=short_id)
def test_failing_key_or_count_changes_nothing(item, exc, new_filter):
    f = new_filter()
    zero = f.sliding_window_max_size
    with pytest.raises(exc):
        f.add(item)
    assert f.sliding_window_max_size is zero
    assert f.in_memory_set == set()
    assert not bloom_holds(f, "new york")


@pytest.mark.parametrize("limit, exc", [
    (None, TypeError),
    ("3", TypeError),
    (Reflected(Truthless()), ZeroDivisionError),
], ids=short_id)
def test_failing_comparison_inserts_nothing(limit, exc, new_filter):
    f = new_filter()
    f.sliding_window_max_size = limit
    with pytest.raises(exc):
        f.add("New York")
    assert f.sliding_window_max_size is limit
    assert f.in_memory_set == set()
    assert not bloom_holds(f, "new york")


def test_deleted_limit_raises_type_error(new_filter):
    f = new_filter()
    del f.sliding_window_max_size
    with pytest.raises(TypeError):
        f.add("New York")
    assert f.in_memory_set == set()
    assert not bloom_holds(f, "new york")


def test_added_entity_is_found_after_failures(new_filter):
    f = new_filter()
    with pytest.raises(AttributeError):
        f.add(b"New York")
    f.add("New York")
    assert f.find_all("NEW YORK") == {"New York"}

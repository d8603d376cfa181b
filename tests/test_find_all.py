"""find_all(): the split at four delimiters, the runs of words, the Bloom and
exact tests, title-casing and the failure paths.

Exact answers are asserted only with the exact set on; with it off only a
superset can be, since the Bloom filter may report false positives.
"""
import re

import pytest

import skorvel
from plain_types import Str, Set, Int, short_id

F = skorvel.SkorvelBloomFilter


def loaded(entities, exact=True, rate=1e-6):
    f = F(1000, rate, exact)
    for entity in entities:
        f.add(entity)
    return f


def expected(keys, text, limit):
    """The runs of ``text`` whose bytes are in ``keys``, title-cased."""
    words = [w for w in re.split(b"[ \t\n\r]", text.lower().encode("utf-8")) if w]
    found = set()
    for start in range(len(words)):
        size = 0
        candidate = b""
        while size < limit and start + size < len(words):
            candidate += (b" " if size else b"") + words[start + size]
            if candidate in keys:
                found.add(candidate.decode("utf-8").title())
            size += 1
    return found


WORKED_ENTITIES = ["New York", "New York City", "York", "Paris"]
WORKED_TEXT = "I moved to NEW YORK city\nlast year, not Paris."
WORKED_RESULT = {"New York", "New York City", "York"}


class CountingLimit(object):
    """``int < limit`` reaches this object through its reflected ``__gt__``."""

    def __init__(self, value):
        self.value = value
        self.seen = []

    def __gt__(self, other):
        self.seen.append(other)
        return self.value > other


class CountingInt(int):
    def __gt__(self, other):
        self.seen.append(other)
        return int(self) > other


def counting_int(value):
    limit = CountingInt(value)
    limit.seen = []
    return limit


@pytest.mark.parametrize("make_limit", [CountingLimit, counting_int])
def test_worked_example(make_limit):
    f = loaded(WORKED_ENTITIES)
    assert f.sliding_window_max_size == 3
    limit = make_limit(3)
    f.sliding_window_max_size = limit
    assert f.find_all(WORKED_TEXT) == WORKED_RESULT
    # Eight words test runs of 1, 2 and 3 and stop at the limit; "not" and
    # "paris." stop at the end of the text after passing the limit test.
    assert limit.seen == [0, 1, 2, 3] * 8 + [0, 1, 2] + [0, 1]
    assert {type(v) for v in limit.seen} == {int}
    bloom_tests = len(limit.seen) - 10   # one closing comparison per word
    assert bloom_tests == 27


def test_worked_example_checks_hits_in_the_exact_set():
    class Watch(set):
        def __contains__(self, key):
            self.asked.append(key)
            return set.__contains__(self, key)

    f = loaded(WORKED_ENTITIES)
    f.in_memory_set = watch = Watch(f.in_memory_set)
    watch.asked = []
    assert f.find_all(WORKED_TEXT) == WORKED_RESULT
    assert {b"new york", b"new york city", b"york"} <= set(watch.asked)
    assert {type(k) for k in watch.asked} == {bytes}
    assert len(watch.asked) <= 27


def test_repeated_hit_consults_the_fields_again():
    # A run already reported still goes through the truth test and the
    # membership test: Python code there is observable and may change them.
    class Flag(object):
        calls = 0

        def __bool__(self):
            Flag.calls += 1
            return True

    class Watch(set):
        def __contains__(self, key):
            self.asked.append(key)
            return set.__contains__(self, key)

    f = loaded(["York"])
    f.use_in_memory_set = Flag()
    f.in_memory_set = watch = Watch(f.in_memory_set)
    watch.asked = []
    assert f.find_all("york York YORK") == {"York"}
    assert watch.asked == [b"york"] * 3
    assert Flag.calls == 3


def test_repeated_hit_sees_a_replaced_exact_set():
    class Vanish(set):
        def __contains__(self, key):
            f.in_memory_set = None   # the next hit has no exact set to ask
            return True

    f = loaded(["York"])
    store = Vanish()   # kept alive here: only the field is replaced
    f.in_memory_set = store
    with pytest.raises(TypeError):
        f.find_all("york york")


def test_worked_example_without_exact_set_is_a_superset():
    f = loaded(WORKED_ENTITIES, exact=False, rate=0.01)
    assert f.find_all(WORKED_TEXT) >= WORKED_RESULT


def test_search_changes_nothing_and_repeats():
    f = loaded(WORKED_ENTITIES)
    fields = f.use_in_memory_set, f.in_memory_set, f.sliding_window_max_size
    contents = set(f.in_memory_set)
    first = f.find_all(WORKED_TEXT)
    second = f.find_all(WORKED_TEXT)
    assert first == second == WORKED_RESULT
    assert first is not second and type(first) is set
    assert (f.use_in_memory_set, f.in_memory_set, f.sliding_window_max_size) == fields
    assert all(a is b for a, b in zip(fields, (f.use_in_memory_set, f.in_memory_set,
                                              f.sliding_window_max_size)))
    assert f.in_memory_set == contents
    f.add("Last Year,")
    assert f.find_all(WORKED_TEXT) == WORKED_RESULT | {"Last Year,"}


# -- words and delimiters -----------------------------------------------------

@pytest.mark.parametrize("text, found", [
    ("NEW YORK", True),
    ("new   york", True),
    ("new\tyork", True),
    ("new\r\nyork", True),
    ("new \t\r\n york", True),
    (" new york\n", True),
    ("\t\r\n new york \r\n\t", True),
    ("new york.", False),
    ("new\xa0york", False),
    ("new\x0cyork", False),
    ("new\x0byork", False),
    ("new\x1cyork", False),
    ("new\x1fyork", False),
    ("new\x85york", False),
    ("new\u2028york", False),
    ("new\u3000york", False),
    ("new york\x0c", False),
    ("new york\xa0", False),
    ("\x0bnew york", False),
    ("newyork", False),
    ("new", False),
], ids=short_id)
def test_only_four_bytes_separate_words(text, found):
    f = loaded(["New York"])
    assert f.find_all(text) == ({"New York"} if found else set())


@pytest.mark.parametrize("entity, text, result", [
    ("new\xa0york", "NEW\xa0YORK", {"New\xa0York"}),
    ("new\xa0york", "new york", set()),
    ("new\x0cyork", "xx NEW\x0cYORK xx", {"New\x0cYork"}),
    ("new\x0byork", "new\x0byork", {"New\x0bYork"}),
    ("New  York", "new  york", set()),
    ("New\tYork", "new\tyork", set()),
    ("New\nYork", "new york", set()),
    ("", "", set()),
    ("   ", "a   b", set()),
], ids=short_id)
def test_stored_interior_whitespace(entity, text, result):
    f = loaded([entity])
    assert f.find_all(text) == result


def test_empty_key_is_never_reported_without_exact_set():
    f = loaded(["", " \t "], exact=False)
    f.sliding_window_max_size = 3
    assert "" not in f.find_all(" \t\n\r ")
    assert "" not in f.find_all("a  b\t\tc")


@pytest.mark.parametrize("entity, text, result", [
    ("McDonald's", "went to mcdonald's", {"Mcdonald'S"}),
    ("3rd Avenue", "on 3RD AVENUE", {"3Rd Avenue"}),
    ("o'neill", "O'NEILL", {"O'Neill"}),
    ("Straße", "STRASSE straße", {"Straße"}),
    ("ǆemal", "ǅemal", {"ǅemal"}),
], ids=short_id)
def test_reported_in_title_case(entity, text, result):
    f = loaded([entity])
    assert f.find_all(text) == result


def test_duplicates_collapse_and_nested_runs_all_reported():
    f = loaded(["New York", "New York City", "York", "a b", "b c"])
    assert f.find_all("New York new york NEW YORK nEw YoRk") == {"New York", "York"}
    assert f.find_all("new york city") == {"New York", "New York City", "York"}
    assert f.find_all("a b c") == {"A B", "B C"}
    assert f.find_all("new") == set()          # longer entity than the text
    assert f.find_all("city new york") == {"New York", "York"}


@pytest.mark.parametrize("text, result", [
    ("A\x00B c", {"A\x00B C"}),
    ("a\x00b\x00c", set()),
    ("a b c", {"A"}),
    ("a\x00", set()),     # a truncating copy would report "A"
    ("\x00a", set()),
    ("a", {"A"}),
], ids=short_id)
def test_nul_stays_inside_words(text, result):
    f = loaded(["a\x00b c", "a"])
    assert f.find_all(text) == result


# -- the limit ----------------------------------------------------------------

@pytest.mark.parametrize("limit, result", [
    (0, set()),
    (-1, set()),
    (-2 ** 100, set()),
    (False, set()),
    (1, {"A"}),
    (True, {"A"}),
    (2, {"A", "A B"}),
    (2.5, {"A", "A B", "A B C"}),
    (3, {"A", "A B", "A B C"}),
    (4, {"A", "A B", "A B C", "A B C D"}),
    (2 ** 64, {"A", "A B", "A B C", "A B C D"}),
    (float("inf"), {"A", "A B", "A B C", "A B C D"}),
    (None, TypeError),
    ("3", TypeError),
], ids=short_id)
def test_limit_bounds_the_runs(limit, result):
    f = loaded(["a", "a b", "a b c", "a b c d", "a b c d e"])
    f.sliding_window_max_size = limit
    if isinstance(result, set):
        assert f.find_all("a b c d") == result
    else:
        with pytest.raises(result):
            f.find_all("a b c d")


@pytest.mark.parametrize("text", ["", " ", " \t\n\r \r\n"], ids=short_id)
def test_text_without_words_never_consults_the_fields(text):
    f = loaded(["New York"])
    f.sliding_window_max_size = None
    f.in_memory_set = None
    assert f.find_all(text) == set()
    del f.sliding_window_max_size
    assert f.find_all(text) == set()
    with pytest.raises(TypeError):
        f.find_all(text + "x")


class Truthless(object):
    def __bool__(self):
        raise ZeroDivisionError("truth")


class Answer(object):
    def __init__(self, answer):
        self.answer = answer

    def __gt__(self, other):
        return self.answer


@pytest.mark.parametrize("answer, result", [
    (None, set()),
    (0, set()),
    ("", set()),
    ("yes", {"New York", "York"}),   # unbounded: every run is tested
    (Truthless(), ZeroDivisionError),
], ids=short_id)
def test_limit_takes_the_truth_of_the_comparison(answer, result):
    f = loaded(["New York", "York"])
    f.sliding_window_max_size = Answer(answer)
    if isinstance(result, set):
        assert f.find_all("new york") == result
    else:
        with pytest.raises(result):
            f.find_all("new york")


def test_fresh_filter_finds_nothing():
    f = F(1000, 0.5, False)
    assert f.find_all("anything at all") == set()


# -- the exact set ------------------------------------------------------------

def test_missing_exact_set_fails_only_at_a_hit():
    f = loaded(["New York"])
    f.in_memory_set = None
    assert f.find_all("nothing to see here") == set()
    with pytest.raises(TypeError):
        f.find_all("nothing in new york")


def test_key_in_exact_set_but_not_in_bloom_is_not_found():
    f = loaded(["New York"])
    f.in_memory_set = {b"new york", b"paris", b"london bridge"}
    assert f.find_all("paris london bridge new york") == {"New York"}


class Always(object):
    def __init__(self, answer):
        self.answer = answer

    def __contains__(self, key):
        return self.answer


def test_exact_test_by_the_host_in():
    f = loaded(["New York", "York"])
    f.in_memory_set = Always(False)
    assert f.find_all("new york") == set()
    f.in_memory_set = Always(True)
    assert f.find_all("new york") >= {"New York", "York"}
    f.in_memory_set = frozenset([b"york"])
    assert f.find_all("new york") == {"York"}
    f.in_memory_set = [b"new york"]
    assert f.find_all("new york") == {"New York"}


@pytest.mark.parametrize("flag, exact", [
    (True, True), (1, True), ([0], True), ("x", True),
    (False, False), (0, False), ("", False), ([], False), (None, False),
], ids=short_id)
def test_use_in_memory_set_by_its_truth(flag, exact):
    f = loaded(["New York", "York"])
    f.in_memory_set = {b"york"}
    f.use_in_memory_set = flag
    found = f.find_all("new york")
    if exact:
        assert found == {"York"}
    else:
        assert found >= {"New York", "York"}


def test_use_in_memory_set_truth_that_raises():
    f = loaded(["New York"])
    f.use_in_memory_set = Truthless()
    assert f.find_all("nothing here") == set()   # no hit, no truth test
    with pytest.raises(ZeroDivisionError):
        f.find_all("new york")


# -- texts that are not plain str -----------------------------------------------

class Stage(object):
    def __init__(self, encoded, log):
        self.encoded = encoded
        self.log = log

    def encode(self, *args):
        self.log.append(("encode", args))
        return self.encoded


class Text(object):
    def __init__(self, encoded):
        self.encoded = encoded
        self.log = []

    def lower(self, *args):
        self.log.append(("lower", args))
        return Stage(self.encoded, self.log)


class Bytes(bytes):
    pass


class Bytearray(bytearray):
    pass


@pytest.mark.parametrize("encoded_type", [bytes, bytearray, Bytes, Bytearray],
                         ids=lambda v: v.__name__)
def test_duck_typed_text_is_used_as_encoded(encoded_type):
    f = loaded(["New York"])
    text = Text(encoded_type(b"new  york\x00 new york"))
    assert f.find_all(text) == {"New York"}
    assert text.log == [("lower", ()), ("encode", ("UTF-8",))]
    # The encoded bytes are taken as they are: no lower-casing of its own.
    assert f.find_all(Text(encoded_type(b"NEW YORK"))) == set()


class LowerOverride(str):
    def lower(self):
        return "new york"


class EncodeOverride(str):
    # Never called: encode is looked up on lower()'s exact-str result.
    def encode(self, *args):
        return b"wrong"


def test_str_subclass_overrides():
    f = loaded(["New York"])
    assert f.find_all(LowerOverride("nothing")) == {"New York"}
    assert f.find_all(EncodeOverride("NEW YORK")) == {"New York"}


@pytest.mark.parametrize("text, exc", [
    (b"new york", AttributeError),
    (bytearray(b"new york"), AttributeError),
    (12, AttributeError),
    (None, AttributeError),
    ("new york \ud800", UnicodeEncodeError),
    (Str("\udc80 new york"), UnicodeEncodeError),
    (Text("new york"), TypeError),
    (Text(None), TypeError),
    (Text(memoryview(b"new york")), TypeError),
], ids=short_id)
def test_failing_normalisation(text, exc):
    f = loaded(["New York"])
    with pytest.raises(exc):
        f.find_all(text)


def test_invalid_utf8_fails_only_at_a_hit():
    # A duck-typed entity stores the same invalid bytes as its key.
    class Entity(object):
        def lower(self):
            return self

        def strip(self):
            return self

        def encode(self, encoding):
            return b"\xffbad key"

        def split(self):
            return ["\xffbad", "key"]

    f = loaded([Entity()])
    assert f.in_memory_set == {b"\xffbad key"}
    assert f.find_all(Text(b"\xfe \xff \xffbad nothing")) == set()
    with pytest.raises(UnicodeDecodeError):
        f.find_all(Text(b"x \xffbad key y"))


# -- the exact str, set and int shortcuts against the lookup paths --------------

ASCII_ALL = "".join(chr(i) for i in range(128))
LATIN1_ALL = "".join(chr(i) for i in range(128, 256))

TABLE_ENTITIES = [
    "New York", "New York City", "York", "Straße Ünï", "İstanbul", "ΣΑΣ",
    "e\u0301cole", "école", "\u212a", "\U0001F600 party", "a\x00b c",
    "new\x0byork", "new\x0cyork", "new\xa0york", "McDonald's", "3rd Avenue",
    "x", "a b", "b c", "\x1f", "~ \x7f", "ǆ", "the", "the end",
    "zürich", "ångström öl", "àéîõü", "µ", "ß", "x\xa0y", LATIN1_ALL,
]

TABLE_TEXTS = [
    WORKED_TEXT,
    ASCII_ALL + " new york " + ASCII_ALL,
    ASCII_ALL[::-1] + "\r\n" + ASCII_ALL.upper(),
    "NEW\x0bYORK new\x0cyork NEW\xa0YORK new\x1cyork",
    "\x1cnew york\x1f \x85new york\x85 \x1f",
    "STRASSE straße ünï STRAßE ÜNÏ",
    "İSTANBUL istanbul İstanbul i\u0307stanbul",
    "σας ΣΑΣ Σας ςας",
    "école E\u0301COLE ÉCOLE",
    "K k \u212a",
    "\U0001F600 PARTY \U0001F600party",
    "A\x00B C a\x00b\x00c a b c",
    "Mcdonald's MCDONALD'S 3RD avenue",
    "~ \x7f ǅ Ǆ ǆ",
    "",
    " \t\r\n ",
    "York new york THE END " * 40,
    "\t new  york\r\n",
    "x" * 5000 + " x " + "X" * 5000,
    "ZÜRICH Zürich ÅNGSTRÖM ÖL àÉîÕü \xb5 \u039c SS ß X\xa0Y x\x85y",
    LATIN1_ALL + " " + LATIN1_ALL.upper() + " " + LATIN1_ALL.title(),
]


@pytest.fixture(scope="module")
def table_filter():
    return loaded(TABLE_ENTITIES)


@pytest.mark.parametrize("text", TABLE_TEXTS, ids=short_id)
def test_shortcuts_match_lookup_paths(table_filter, text):
    f = table_filter
    keys = set(f.in_memory_set)
    exact_store = f.in_memory_set
    try:
        for value in (0, 1, 3, 2 ** 64):
            want = expected(keys, text, value)
            for text_type in (str, Str):
                for store in (exact_store, Set(keys)):
                    for limit_type in (int, Int):
                        f.in_memory_set = store
                        f.sliding_window_max_size = limit_type(value)
                        got = f.find_all(text_type(text))
                        assert got == want, (text_type, type(store), limit_type, value)
    finally:
        f.in_memory_set = exact_store


# -- risky cases, in child processes ------------------------------------------

PRELUDE = """
import skorvel
F = skorvel.SkorvelBloomFilter
"""
DEBUG_MALLOC = {"PYTHONMALLOC": "debug"}


def test_uninitialised_filter_refuses_at_the_bloom_step(child):
    child(PRELUDE + """
f = F.__new__(F)
assert f.find_all("") == set()
assert f.find_all(" \\t\\n\\r") == set()
f.sliding_window_max_size = 0
assert f.find_all("a b") == set()      # the limit test comes first
f.sliding_window_max_size = 3
try:
    f.find_all("a b")
except RuntimeError:
    pass
else:
    raise SystemExit("find_all reached the Bloom step without an error")
""", env=DEBUG_MALLOC)


def test_limit_that_reinitialises_the_filter_mid_search(child):
    child(PRELUDE + """
f = F(1000, 0.01, True)
for e in ("New York", "York", "Paris"):
    f.add(e)

class Reinit(object):
    calls = 0
    def __gt__(self, other):
        Reinit.calls += 1
        if Reinit.calls == 2:   # word "new", before the run "new york"
            f.__init__(300000, 1e-6, True)   # a new, larger bit array
            f.add("York")
            f.add("One Two Three")           # the limit is now the int 3
        return 5 > other

f.sliding_window_max_size = Reinit()   # freed by the re-initialisation
found = f.find_all("new york york paris")
assert found == {"York"}, found
assert Reinit.calls == 2, Reinit.calls
assert f.find_all("one two three paris") == {"One Two Three"}
""", env=DEBUG_MALLOC)


def test_limit_that_replaces_fields_mid_search(child):
    child(PRELUDE + """
f = F(1000, 1e-6, True)
for e in ("New York", "York"):
    f.add(e)

class Replace(object):
    def __gt__(self, other):
        # The old set and this object lose their last reference here.
        f.in_memory_set = {b"york"}
        f.sliding_window_max_size = 1
        return True

f.sliding_window_max_size = Replace()
found = f.find_all("new york")
assert found == {"York"}, found

class Drop(object):
    def __gt__(self, other):
        f.use_in_memory_set = False
        f.in_memory_set = None
        del f.sliding_window_max_size
        f.sliding_window_max_size = 2
        return True

f.use_in_memory_set = True
f.in_memory_set = set()
f.sliding_window_max_size = Drop()
found = f.find_all("new york")
assert found >= {"New York", "York"}, found   # exact set off from here on
""", env=DEBUG_MALLOC)


def test_exact_set_that_reinitialises_the_filter(child):
    child(PRELUDE + """
f = F(1000, 1e-6, True)
for e in ("New York", "York"):
    f.add(e)

class Reinit(set):
    def __contains__(self, key):
        self.asked.append(key)
        f.__init__(300000, 1e-6, True)   # replaces this set and the limit
        return True

store = Reinit(f.in_memory_set)
store.asked = []
f.in_memory_set = store
del store
found = f.find_all("new york")
# The first hit is "new york"; after it the limit is 0 and nothing more runs.
assert found == {"New York"}, found
assert f.in_memory_set == set() and f.sliding_window_max_size == 0
""", env=DEBUG_MALLOC)


def test_text_whose_lower_reinitialises_the_filter(child):
    child(PRELUDE + """
f = F(1000, 1e-6, True)
for e in ("New York", "Old Town Road"):
    f.add(e)

class Reinit(str):
    def lower(self):
        f.__init__(300000, 1e-6, True)
        f.add("New York")
        return str.lower(self)

found = f.find_all(Reinit("old town road NEW YORK"))
assert found == {"New York"}, found
""", env=DEBUG_MALLOC)


MEMORY_LIMIT = """
import resource
def limit_memory(extra):
    with open("/proc/self/status") as status:
        vm = [int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:")][0]
    resource.setrlimit(resource.RLIMIT_AS, (vm + extra, resource.getrlimit(resource.RLIMIT_AS)[1]))
"""


def test_memory_exhaustion_raises_memory_error(child):
    child(PRELUDE + MEMORY_LIMIT + """
f = F(1000, 0.01, True)
f.add("a b")
texts = ["a b " * (50 * 2 ** 20), "\xe9 " * (50 * 2 ** 20)]
limit_memory(64 * 2 ** 20)
for text in texts:
    try:
        f.find_all(text)
    except MemoryError:
        pass
    else:
        raise SystemExit("no MemoryError for %d characters" % len(text))
""")
